#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kesto::testing {

Finished RunProgram(const std::vector<std::string>& args, const std::string& cwd, const TempDir& scratch) {
  const std::string out_path = scratch.Join("stdout"), err_path = scratch.Join("stderr");
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  Finished f;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return f;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  f.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  f.out = ReadFile(out_path);
  f.err = ReadFile(err_path);
  return f;
}

}  // namespace kesto::testing
