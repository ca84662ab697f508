// `kesto service` as systemd runs it: a notify service that reports readiness once the
// agent has started and stops on the terminate signal; and as a user would type it.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "base/time.h"
#include "kesto_run.h"
#include "support/loopback_server.h"

namespace kesto::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Finished;

// The socket a service manager listens on for notifications, made by the test.
class NotifySocket {
 public:
  // Has to be constructed before the service starts, since a datagram can only be sent to an
  // address that is already bound. The path must fit in sun_path with its terminating NUL: the
  // copy stops one byte short, and the zeroed structure supplies the NUL.
  explicit NotifySocket(const std::string& path) : path_(path) {
    // Datagrams keep message boundaries, so one recv returns one notification. Close-on-exec keeps
    // the descriptor out of the child process.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Bounds each wait to 30 seconds, so a service that never notifies fails the test instead of
    // hanging it. The limit applies to each message, not to the whole of ReadUntil.
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { ::close(fd_); }

  // Reads notifications until one has a line that matches pattern; that line, or nothing
  // when none came before the receive timeout.
  std::optional<std::string> ReadUntilMatch(const std::regex& pattern) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      std::istringstream message(std::string(buffer, static_cast<size_t>(n)));
      for (std::string line; std::getline(message, line);) {
        if (std::regex_match(line, pattern)) return line;
      }
    }
  }

  // Reads notifications until one holds line; all that were read, joined.
  std::string ReadUntil(const std::string& line) {
    std::string seen;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // The caller gets whatever was read, without the wanted line, and so has to search the
      // result itself.
      if (n <= 0) return seen;  // the receive timeout
      const std::string message(buffer, static_cast<size_t>(n));
      seen += message + "\n--\n";
      // The added newlines make this a match on whole lines. "READY=1\nSTATUS=x" becomes
      // "\nREADY=1\nSTATUS=x\n" and contains "\nREADY=1\n", while "READY=10" does not match.
      if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos) return seen;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The systemd journal's socket as a service sees it, made by the test: entries in the
// journal's native datagram protocol ("NAME=value" lines, or "NAME", a line break, a
// 64-bit little-endian length and the value for values with line breaks).
class JournalSocket {
 public:
  explicit JournalSocket(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (dir + "/socket").copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~JournalSocket() { ::close(fd_); }

  using Entry = std::map<std::string, std::string>;

  // Reads entries until one has field name equal to value; nothing after the timeout.
  std::optional<Entry> ReadUntil(const std::string& name, const std::string& value) {
    for (;;) {
      std::optional<Entry> entry = Read(0);
      if (!entry.has_value()) return std::nullopt;
      if ((*entry)[name] == value) return entry;
    }
  }

  // An entry that is already there, without waiting.
  std::optional<Entry> Pending() { return Read(MSG_DONTWAIT); }

  // The program line that runs argv with this socket as /run/systemd/journal/socket, in a
  // mount namespace of its own, so the host's journal is neither used nor touched.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> wrapped{"/usr/bin/unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && "
                                     "mount --bind \"$0\" /run/systemd/journal && exec \"$@\"",
                                     dir_};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  }

 private:
  std::optional<Entry> Read(int flags) {
    std::string buffer(1 << 16, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), flags);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    Entry entry;
    size_t at = 0;
    while (at < buffer.size()) {
      const size_t end = buffer.find('\n', at);
      if (end == std::string::npos) break;
      const std::string line = buffer.substr(at, end - at);
      const size_t equals = line.find('=');
      if (equals != std::string::npos) {
        entry[line.substr(0, equals)] = line.substr(equals + 1);
        at = end + 1;
        continue;
      }
      uint64_t size = 0;
      if (end + 1 + 8 > buffer.size()) break;
      std::memcpy(&size, buffer.data() + end + 1, 8);  // little-endian, as this machine
      entry[line] = buffer.substr(end + 9, size);
      at = end + 9 + size + 1;
    }
    return entry;
  }

  std::string dir_;
  int fd_ = -1;
};

bool CanMakeMountNamespaces() {
  static const bool can = [] {
    testing::TempDir dir;
    return testing::RunProgram({"/usr/bin/unshare", "--mount", "/bin/true"}, dir.path().string(), dir).code ==
           0;
  }();
  return can;
}

class ServiceCommand : public KestoCommand {
 protected:
  void SetUp() override {
    Configure(server_.origin());
    model::Definitions set;
    set.sequence = 1;
    set.created = Time::Now();
    set.expires = set.created.Add(24h);
    set.rules.push_back(model::Rule{"demo", "Demo.Pattern", "", "6b6573746f2d64656d6f"});
    auto text = json::Encode(keys_.updates.SealRecord("definitions", set), json::Style::kIndented);
    ASSERT_TRUE(text.ok());
    // The definitions go to the server and not into the state directory, so the agent can only get
    // them by fetching them from its configured origin.
    server_.dir().WriteFile("definitions.json", *text);
    scanned_.WriteFile("sample.txt", "a kesto-demo file\n");
  }

  // Reads the file afresh on each call, so it shows what the service has written so far. A missing
  // journal gives an empty string.
  std::string Journal() const {
    std::ifstream in(state_.path() / "events.ndjson");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::LoopbackServer server_;
  testing::TempDir scanned_;
};

TEST_F(ServiceCommand, TypedInAConsoleItPointsToAgent) {
  // The path is valid, so the missing notification socket is the only reason left for refusing to
  // start.
  Finished f = Kesto({"service", "--path", scanned_.path().string()});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err,
            "SCM service start failed (use 'agent' for interactive mode): not started by systemd as a notify "
            "service (NOTIFY_SOCKET is not set)\n");
  EXPECT_FALSE(fs::exists(state_.path() / "events.ndjson")) << "the agent never started";
}

TEST_F(ServiceCommand, ReadyOnceStartedAndStoppedByTheTerminateSignal) {
  const std::string socket = scratch_.Join("notify");
  NotifySocket notify(socket);
  testing::Child service({KESTO_BINARY, "service", "--data", Data(), "--path", scanned_.path().string(),
                          "--listen", "127.0.0.1:0"},
                         scratch_.path().string(), scratch_, {"NOTIFY_SOCKET=" + socket});
  const std::string before_ready = notify.ReadUntil("READY=1");
  ASSERT_NE(before_ready.find("READY=1"), std::string::npos) << before_ready;
  EXPECT_NE(Journal().find(R"("type":"agent","action":"started")"), std::string::npos)
      << "ready means started";

  service.Signal(SIGTERM);
  const std::string stopping = notify.ReadUntil("STOPPING=1");
  EXPECT_NE(stopping.find("EXTEND_TIMEOUT_USEC=30000000"), std::string::npos) << stopping;
  const Finished f = service.Wait();
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "") << "a service writes nothing, even when scans run";
  EXPECT_EQ(f.err, "");
  EXPECT_NE(Journal().find(R"("type":"agent","action":"stopped","detail":"OS/service shutdown requested")"),
            std::string::npos)
      << Journal();
}

// Under systemd every event the process records reaches the system journal with its
// priority and fields (the scan's detections included), and the status line follows the
// outcomes; commands typed by hand send nothing there.
TEST_F(ServiceCommand, EventsReachTheSystemJournalAndTheStatusLineFollowsOutcomes) {
  if (!CanMakeMountNamespaces()) GTEST_SKIP() << "no mount namespaces here";
  JournalSocket journal(scratch_.Join("journal"));
  const std::string socket = scratch_.Join("notify");
  NotifySocket notify(socket);
  const std::string sample = (scanned_.path() / "sample.txt").string();
  testing::Child service(journal.Wrap({KESTO_BINARY, "service", "--data", Data(), "--path",
                                       scanned_.path().string(), "--listen", "127.0.0.1:0"}),
                         scratch_.path().string(), scratch_, {"NOTIFY_SOCKET=" + socket});

  const auto detection = journal.ReadUntil("KESTO_TYPE", "detection");
  ASSERT_TRUE(detection.has_value()) << "no detection in the journal";
  const auto digest = detection->find("KESTO_SHA256");
  ASSERT_NE(digest, detection->end());
  EXPECT_TRUE(std::regex_match(digest->second, std::regex("[0-9a-f]{64}"))) << digest->second;
  EXPECT_EQ(*detection, (JournalSocket::Entry{
                            {"MESSAGE", "detection reported Demo.Pattern " + sample},
                            {"PRIORITY", "4"},
                            {"SYSLOG_IDENTIFIER", "kesto"},
                            {"KESTO_TYPE", "detection"},
                            {"KESTO_ACTION", "reported"},
                            {"KESTO_PATH", sample},
                            {"KESTO_NAME", "Demo.Pattern"},
                            {"KESTO_SHA256", digest->second},
                        }));
  const auto finished = journal.ReadUntil("KESTO_TYPE", "scan_finished");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->at("PRIORITY"), "6");

  const auto status = notify.ReadUntilMatch(std::regex(
      R"(STATUS=protecting; last scan \d\d:\d\d UTC: 1 file, 1 detection, 0 errors; definitions 1 valid )"
      R"(until \d{4}-\d\d-\d\d; last update \d\d:\d\d UTC applied)"));
  EXPECT_TRUE(status.has_value()) << "no status line after the first scan";

  service.Signal(SIGTERM);
  const Finished f = service.Wait();
  EXPECT_EQ(f.code, 0) << f.err;
  const auto stopped = journal.ReadUntil("KESTO_ACTION", "stopped");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->at("MESSAGE"), "agent stopped: OS/service shutdown requested");

  // A scan typed by hand records its detection in the event journal only.
  while (journal.Pending().has_value()) {
  }
  testing::Child scan(journal.Wrap({KESTO_BINARY, "scan", "--data", Data(), "--path", sample}),
                      scratch_.path().string(), scratch_);
  EXPECT_EQ(scan.Wait().code, 1);
  EXPECT_FALSE(journal.Pending().has_value()) << "only the service writes to the system journal";
}

TEST_F(ServiceCommand, AnAgentFailureStopsTheServiceWithExitCode2) {
  const std::string socket = scratch_.Join("notify");
  NotifySocket notify(socket);
  testing::Child service({KESTO_BINARY, "service", "--data", Data()}, scratch_.path().string(), scratch_,
                         {"NOTIFY_SOCKET=" + socket});
  const Finished f = service.Wait();
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "agent requires explicit scan paths\n");
  EXPECT_NE(
      notify.ReadUntil("STATUS=stopped after an agent failure").find("STATUS=stopped after an agent failure"),
      std::string::npos);
}

// The unit file as shipped, checked by systemd's own verifier (with the test's kesto in
// place of the installed one).
TEST(ServiceUnit, Verifies) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  std::ifstream in(std::string(KESTO_SOURCE_DIR) + "/packaging/systemd/kesto.service");
  std::string unit(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(unit.empty());
  unit = std::regex_replace(unit, std::regex("/usr/bin/kesto"), KESTO_BINARY);
  const std::string path = dir.WriteFile("kesto.service", unit);
  Finished f =
      testing::RunProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", path}, dir.path().string(), dir);
  EXPECT_EQ(f.code, 0) << f.out << f.err;
  EXPECT_EQ(f.err.find("kesto.service"), std::string::npos) << f.err;
}

}  // namespace
}  // namespace kesto::commands
