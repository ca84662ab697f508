#include "support/stand_in.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kesto::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

StandIn::StandIn(const TempDir& dir, const std::string& relative_path, const std::string& tail) {
  // Arguments are recorded with a zero byte after each, so that one holding line breaks
  // comes back as it was given.
  path_ = dir.WriteFile(relative_path,
                        "#!/bin/sh\n"
                        "dir=$(dirname \"$0\")\n"
                        "name=$(basename \"$0\")\n"
                        "printf '%s\\0' \"$@\" > \"$dir/$name.args\"\n"
                        "cat > \"$dir/$name.stdin\"\n" +
                            tail + "\n");
  EXPECT_EQ(chmod(path_.c_str(), 0755), 0);
}

std::vector<std::string> StandIn::Args() const {
  std::vector<std::string> args;
  const std::string text = Slurp(path_ + ".args");
  size_t start = 0;
  for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string StandIn::Input() const { return Slurp(path_ + ".stdin"); }

bool StandIn::Ran() const { return std::filesystem::exists(path_ + ".args"); }

}  // namespace kesto::testing
