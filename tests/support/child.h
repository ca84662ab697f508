#pragma once
// Runs a program as a child process, as a user would from a console: its exit code and
// what it wrote on standard output and standard error.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kesto::testing {

struct Finished {
  int code = -1;   // -1 when it did not exit normally
  int signal = 0;  // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// A program started in the background; waited for when destroyed (killed first if it
// still runs).
class Child {
 public:
  // Starts argv[0] with argv in the directory cwd, this process's environment and extra
  // ("NAME=value" entries, replacing those of the same name); its output goes through
  // files in scratch. Fails the calling test when it cannot be started.
  Child(const std::vector<std::string>& argv, const std::string& cwd, const TempDir& scratch,
        const std::vector<std::string>& extra_environment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  void Signal(int signal) const;
  // Waits for the exit and collects the output.
  Finished Wait();
  // Waits for the end, by an exit or by a signal, and collects the output.
  Finished WaitForEnd();

 private:
  int pid_ = -1;
  std::string out_path_;
  std::string err_path_;

  Finished Collect(bool expect_exit);
};

// Runs argv[0] with argv in the directory cwd and this process's environment, and waits
// for it; its output goes through files in scratch.
Finished RunProgram(const std::vector<std::string>& argv, const std::string& cwd, const TempDir& scratch);

}  // namespace kesto::testing
