#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kesto::testing {

Child::Child(const std::vector<std::string>& args, const std::string& cwd, const TempDir& scratch,
             const std::vector<std::string>& extra_environment)
    : out_path_(scratch.Join("stdout")), err_path_(scratch.Join("stderr")) {
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = extra_environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& extra : extra_environment) {
      // The '=' is part of the comparison, so an extra PATH=/x replaces PATH=/bin but leaves
      // PATHS=/y alone.
      replaced |= entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
    }
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The parent sees 126 for failed preparation and 127 for a failed execve. A relative argv[0]
    // is looked up from cwd, since chdir comes first.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
  }
}

void Child::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

Finished Child::Wait() { return Collect(true); }

Finished Child::WaitForEnd() { return Collect(false); }

Finished Child::Collect(bool expect_exit) {
  Finished f;
  if (pid_ <= 0) return f;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
  }
  pid_ = -1;
  if (expect_exit) {
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  }
  f.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  f.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  f.out = ReadFile(out_path_);
  f.err = ReadFile(err_path_);
  return f;
}

Finished RunProgram(const std::vector<std::string>& args, const std::string& cwd, const TempDir& scratch) {
  return Child(args, cwd, scratch).Wait();
}

}  // namespace kesto::testing
