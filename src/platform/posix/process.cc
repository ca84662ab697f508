#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace kesto::platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The child's pid while it is not reaped, so that a late kill never hits a reused pid.
struct Child {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  bool killed = false;

  void Kill() {
    std::lock_guard lock(mu);
    if (pid <= 0 || reaped) return;
    // The child leads its own process group: the kill reaches what it started too, so
    // nothing keeps the output pipe open behind it.
    ::kill(-pid, SIGKILL);
    killed = true;
  }
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::optional<std::string> GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> FindOnPath(std::string_view name) {
  const std::optional<std::string> path = GetEnvironment("PATH");
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    const std::string dir = path->substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Error RunProcess(const Context& ctx, const ProcessRequest& request, std::string* output) {
  const std::string& program = request.program;
  const std::vector<std::string>& args = request.args;
  const std::string_view input = request.input;
  const size_t max_output = request.capture == Capture::kNothing ? 0 : request.max_output;
  output->clear();
  if (Error done = ctx.Err(); !done.ok()) return done;

  // Standard input is a socket so that a child that stops reading gives EPIPE on send with
  // MSG_NOSIGNAL instead of a SIGPIPE for the whole process.
  int in_pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Error::System(errno, "socketpair", "");
  }
  Fd stdin_ours(in_pair[0]);
  Fd stdin_child(in_pair[1]);
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Error::System(errno, "pipe", "");
  Fd output_ours(out_pipe[0]);
  Fd output_child(out_pipe[1]);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok())
    return Error::Message("start " + program + ": cannot prepare the process");
  posix_spawn_file_actions_adddup2(actions.get(), stdin_child.get(), 0);
  // What is not collected goes to the null device, so a chatty stream never blocks the
  // child on a full pipe nor lands on this process's own terminal.
  static constexpr char kNull[] = "/dev/null";
  if (request.capture == Capture::kNothing) {
    posix_spawn_file_actions_addopen(actions.get(), 1, kNull, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(actions.get(), output_child.get(), 1);
  }
  if (request.capture == Capture::kCombined) {
    posix_spawn_file_actions_adddup2(actions.get(), output_child.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 2, kNull, O_WRONLY, 0);
  }
  // Its own process group (to be killed as a whole), no blocked signals and the default
  // SIGPIPE whatever this thread has.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setpgroup(attributes.get(), 0);
  posix_spawnattr_setsigmask(attributes.get(), &empty);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));  // NOLINT: the exec interface is not const-correct
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));  // NOLINT
  argv.push_back(nullptr);

  // The environment: this process's own, with the request's variables replacing any of
  // the same name.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& variable : request.environment) {
      if (text.size() > variable.first.size() && text.substr(0, variable.first.size()) == variable.first &&
          text[variable.first.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) variables.emplace_back(text);
  }
  for (const auto& variable : request.environment)
    variables.push_back(variable.first + "=" + variable.second);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  Child child;
  pid_t pid = -1;
  const int spawn_error =
      posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (spawn_error != 0) return Error::System(spawn_error, "start", program);
  {
    std::lock_guard lock(child.mu);
    child.pid = pid;
  }
  const DoneSubscription kill_on_done = ctx.OnDone([&child] { child.Kill(); });
  stdin_child.Reset();
  output_child.Reset();

  SetNonBlocking(stdin_ours.get());
  SetNonBlocking(output_ours.get());
  size_t written = 0;
  if (input.empty()) stdin_ours.Reset();
  bool output_open = true;
  std::chrono::steady_clock::time_point killed_at{};
  char chunk[16384];
  while (output_open) {
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = pollfd{output_ours.get(), POLLIN, 0};
    if (stdin_ours.get() >= 0) fds[count++] = pollfd{stdin_ours.get(), POLLOUT, 0};
    // Once killed, a descendant that left the process group may still hold the output
    // open; it is not waited for long.
    bool killed = false;
    {
      std::lock_guard lock(child.mu);
      killed = child.killed;
    }
    if (killed) {
      const auto now = std::chrono::steady_clock::now();
      if (killed_at == std::chrono::steady_clock::time_point{}) killed_at = now;
      if (now - killed_at > std::chrono::seconds(1)) break;
    }
    const int ready = poll(fds, count, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = read(output_ours.get(), chunk, sizeof chunk);
      if (n > 0) {
        const size_t keep =
            std::min(static_cast<size_t>(n), max_output - std::min(max_output, output->size()));
        output->append(chunk, keep);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        output_open = false;
      }
    }
    if (count > 1 && fds[1].revents != 0) {
      const ssize_t n = send(stdin_ours.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<size_t>(n);
        if (written == input.size()) stdin_ours.Reset();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        stdin_ours.Reset();  // the child stopped reading; its exit status tells the rest
      }
    }
  }
  stdin_ours.Reset();
  output_ours.Reset();

  // Wait without reaping first, so that the pid stays ours while a kill may still come.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool killed = false;
  {
    std::lock_guard lock(child.mu);
    child.reaped = true;
    killed = child.killed;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that finished on its own before the kill landed succeeded.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  if (killed) {
    Error done = ctx.Err();
    return done.ok() ? Error::WrapText("signal 9", ErrProcessFailed()) : done;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::WrapText("exit status " + std::to_string(WEXITSTATUS(status)), ErrProcessFailed());
  }
  if (WIFSIGNALED(status)) {
    return Error::WrapText("signal " + std::to_string(WTERMSIG(status)), ErrProcessFailed());
  }
  return Error::WrapText("ended abnormally", ErrProcessFailed());
}

}  // namespace kesto::platform
