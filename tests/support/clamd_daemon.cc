#include "support/clamd_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace kesto::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A loopback port that nothing listens on right now. The daemon binds it a moment later;
// should someone take it in between, the daemon exits and the start is retried.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Sends the daemon's PING over the Unix socket; true once it answers PONG.
bool Ping(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The z prefix announces a command that ends with a zero byte. sizeof counts the literal's
    // terminator, so six bytes go out.
    static constexpr char kPing[] = "zPING";
    if (::send(fd, kPing, sizeof kPing, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kPing)) {
      // The two-second limit keeps a daemon that accepts but does not answer from holding up the
      // caller's own deadline.
      pollfd p{fd, POLLIN, 0};
      char reply[16] = {};
      if (::poll(&p, 1, 2000) == 1 && ::recv(fd, reply, sizeof reply - 1, 0) > 0) {
        ok = std::strncmp(reply, "PONG", 4) == 0;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string ClamdDaemon::Binary() {
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    // For "/usr/bin:/bin" (13 characters) the first entry ends at 8 and the second runs from 9 to
    // 13; start then becomes 14 and the loop ends. Empty entries are skipped by the end > start
    // test.
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/clamd";
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  for (const char* candidate : {"/usr/sbin/clamd", "/usr/local/sbin/clamd"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

ClamdDaemon::ClamdDaemon(Options options) {
  const std::string binary = Binary();
  if (binary.empty()) {
    ADD_FAILURE() << "no clamd executable: install the Debian package clamav-daemon";
    return;
  }
  std::string failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Start(binary, options, failure)) return;
  }
  ADD_FAILURE() << "clamd did not start: " << failure;
}

ClamdDaemon::~ClamdDaemon() { Stop(); }

bool ClamdDaemon::Start(const std::string& binary, const Options& options, std::string& failure) {
  namespace fs = std::filesystem;
  socket_ = dir_.Join("clamd.sock");
  port_ = FreePort();
  fs::create_directories(dir_.path() / "db");
  {
    std::ofstream db(dir_.path() / "db" / "kesto.ndb", std::ios::trunc);
    for (const Signature& s : options.signatures) db << s.name << ":0:*:" << s.hex << "\n";
  }
  const std::string log = dir_.Join("clamd.log");
  {
    std::ofstream conf(dir_.path() / "clamd.conf", std::ios::trunc);
    conf << "LocalSocket " << socket_ << "\n"
         << "TCPSocket " << port_ << "\n"
         << "TCPAddr 127.0.0.1\n"
         << "Foreground yes\n"
         << "DatabaseDirectory " << dir_.Join("db") << "\n"
         << "TemporaryDirectory " << dir_.path().string() << "\n"
         << "LogFile " << log << "\n"
         << "StreamMaxLength " << options.stream_max_length << "\n"
         << "Bytecode no\n";
  }
  fs::remove(socket_);

  const std::string conf = dir_.Join("clamd.conf");
  const std::string output = dir_.Join("clamd.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> args = {binary, "--config-file=" + conf};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    failure = "spawn " + binary + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;

  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(output);
      failure = "clamd exited during start-up: " + std::string(std::istreambuf_iterator<char>(in), {});
      return false;
    }
    if (Ping(socket_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure = "clamd did not answer within 60 seconds";
  Stop();
  return false;
}

void ClamdDaemon::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  // waitpid gives 0 while the daemon still runs. After ten seconds SIGKILL ends it, and the
  // blocking waitpid then reaps it so that no zombie remains.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

}  // namespace kesto::testing
