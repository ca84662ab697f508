#pragma once
// Runs a program as a child process, as a user would from a console: its exit code and
// what it wrote on standard output and standard error.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kesto::testing {

struct Finished {
  int code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] with argv in the directory cwd and this process's environment; its output
// goes through files in scratch. Fails the calling test when it cannot be started.
Finished RunProgram(const std::vector<std::string>& argv, const std::string& cwd, const TempDir& scratch);

}  // namespace kesto::testing
