#include "support/stand_in.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/host_path.h"

namespace kesto::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The records of a stand-in: each entry followed by one zero byte.
std::vector<std::string> SplitAtZeros(const std::string& text) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

#if defined(_WIN32)
// Where the build put the stand-in program, as a Windows path.
std::string StandInProgram() { return HostPath(KESTO_STAND_IN_PROGRAM); }
#endif

}  // namespace

#if !defined(_WIN32)
StandIn::StandIn(const TempDir& dir, const std::string& relative_path, const StandInReply& reply)
    : StandIn(dir, relative_path,
              "w=$(cat \"$dir/$name.wait\"); i=0\n"
              "while [ -n \"$w\" ] && [ ! -e \"$w\" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
              "cat \"$dir/$name.out\"; cat \"$dir/$name.err\" >&2; exit " +
                  std::to_string(reply.exit_code)) {
  dir.WriteFile(relative_path + ".wait", reply.wait_for);
  dir.WriteFile(relative_path + ".out", reply.out);
  dir.WriteFile(relative_path + ".err", reply.err);
}

StandIn::StandIn(const TempDir& dir, const std::string& relative_path, const std::string& tail) {
  // Arguments are recorded with a zero byte after each, so that one holding line breaks
  // comes back as it was given.
  path_ = dir.WriteFile(relative_path,
                        "#!/bin/sh\n"
                        "dir=$(dirname \"$0\")\n"
                        "name=$(basename \"$0\")\n"
                        "printf '%s\\0' \"$@\" > \"$dir/$name.args\"\n"
                        "env -0 > \"$dir/$name.env\"\n"
                        "cat > \"$dir/$name.stdin\"\n" +
                            tail + "\n");
  EXPECT_EQ(chmod(path_.c_str(), 0755), 0);
}
#else
// The program is copied, not linked to: Windows starts it under the copy's name, and the
// copy finds its reply files by its own path.
StandIn::StandIn(const TempDir& dir, const std::string& relative_path, const StandInReply& reply) {
  path_ = dir.Join(relative_path);
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  std::error_code ec;
  std::filesystem::copy_file(StandInProgram(), path_, std::filesystem::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "cannot copy the stand-in program to " << path_ << ": " << ec.message();
  dir.WriteFile(relative_path + ".out", reply.out);
  dir.WriteFile(relative_path + ".err", reply.err);
  dir.WriteFile(relative_path + ".exit", std::to_string(reply.exit_code));
  dir.WriteFile(relative_path + ".wait", reply.wait_for);
}
#endif

std::vector<std::string> StandIn::Args() const { return SplitAtZeros(Slurp(path_ + ".args")); }

std::optional<std::string> StandIn::Variable(const std::string& name) const {
  for (const std::string& entry : SplitAtZeros(Slurp(path_ + ".env"))) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string StandIn::Input() const { return Slurp(path_ + ".stdin"); }

bool StandIn::Ran() const { return std::filesystem::exists(path_ + ".args"); }

}  // namespace kesto::testing
