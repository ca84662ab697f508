#pragma once
// Stand-ins for outside programs (PowerShell, systemctl, zenity, nft): a small program at a
// path of the test's choosing that records its arguments, environment and standard input
// beside itself (as <path>.args, <path>.env and <path>.stdin), then answers. On POSIX systems it is a shell
// script, which may end in a tail of shell commands; on Windows it is a copy of a small Windows program built
// with the tests, which answers with a fixed reply.

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kesto::testing {

// What a stand-in prints on its standard output and error, and its exit status.
struct StandInReply {
  std::string out;
  std::string err;
  int exit_code = 0;
  // When set, the stand-in first waits (up to a minute) until a file of this path exists.
  std::string wait_for;
};

class StandIn {
 public:
  // Places a stand-in at dir / relative_path that answers with reply, on every platform.
  StandIn(const TempDir& dir, const std::string& relative_path, const StandInReply& reply);
#if !defined(_WIN32)
  // Writes an executable script at dir / relative_path. tail runs after the recording,
  // with the script's directory in $dir; it may print an answer and exit with a status.
  StandIn(const TempDir& dir, const std::string& relative_path, const std::string& tail = "exit 0");
#endif

  const std::string& path() const { return path_; }
  // The arguments of the last run, exactly as received (none when it never ran).
  std::vector<std::string> Args() const;
  // The standard input of the last run.
  std::string Input() const;
  // The value of one variable of the last run's environment; nullopt when it was unset.
  std::optional<std::string> Variable(const std::string& name) const;
  // Whether it ran at all.
  bool Ran() const;

 private:
  std::string path_;
};

}  // namespace kesto::testing
