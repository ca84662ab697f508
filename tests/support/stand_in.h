#pragma once
// Stand-ins for outside programs (PowerShell, systemctl, zenity, nft): a small shell script
// at a path of the test's choosing that records its arguments and standard input beside
// itself, then runs a tail of shell commands that decides its output and exit status.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kesto::testing {

class StandIn {
 public:
  // Writes an executable script at dir / relative_path. tail runs after the recording,
  // with the script's directory in $dir; it may print an answer and exit with a status.
  StandIn(const TempDir& dir, const std::string& relative_path, const std::string& tail = "exit 0");

  const std::string& path() const { return path_; }
  // The arguments of the last run, exactly as received (none when it never ran).
  std::vector<std::string> Args() const;
  // The standard input of the last run.
  std::string Input() const;
  // Whether it ran at all.
  bool Ran() const;

 private:
  std::string path_;
};

}  // namespace kesto::testing
