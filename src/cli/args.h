#pragma once
// The process's command-line arguments as UTF-8 text.

#include <string>
#include <vector>

namespace kesto::cli {

// The arguments after the program's name. On POSIX these are argv as given; on Windows
// they are read from the wide command line and converted to UTF-8, so that paths outside
// the console's code page survive.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace kesto::cli
