// `kesto service` as systemd runs it: a notify service that reports readiness once the
// agent has started and stops on the terminate signal; and as a user would type it.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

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
  // Bound before the child is launched, so that not even its first notification can be lost.
  NotifySocket notify(socket);
  // Started as a Child and not through Kesto(), because the test has to signal the process while
  // it runs and to set its environment. Port 0 lets the kernel pick a free port, so parallel runs
  // do not collide.
  testing::Child service({KESTO_BINARY, "service", "--data", Data(), "--path", scanned_.path().string(), "--listen",
                          "127.0.0.1:0"},
                         scratch_.path().string(), scratch_, {"NOTIFY_SOCKET=" + socket});
  const std::string before_ready = notify.ReadUntil("READY=1");
  ASSERT_NE(before_ready.find("READY=1"), std::string::npos) << before_ready;
  // Read straight after the notification, so this holds only if the started record reaches the
  // journal before READY=1 is sent.
  EXPECT_NE(Journal().find(R"("type":"agent","action":"started")"), std::string::npos) << "ready means started";

  service.Signal(SIGTERM);
  const std::string stopping = notify.ReadUntil("STOPPING=1");
  // The value is in microseconds, so the service asks its manager for 30 seconds to finish. The
  // request has to arrive no later than the message holding STOPPING=1, where ReadUntil stops.
  EXPECT_NE(stopping.find("EXTEND_TIMEOUT_USEC=30000000"), std::string::npos) << stopping;
  const Finished f = service.Wait();
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "") << "a service writes nothing, even when scans run";
  EXPECT_EQ(f.err, "");
  // Checked after Wait, when the process has ended and its last record must have been written.
  EXPECT_NE(Journal().find(R"("type":"agent","action":"stopped","detail":"OS/service shutdown requested")"),
            std::string::npos)
      << Journal();
}

TEST_F(ServiceCommand, AnAgentFailureStopsTheServiceWithExitCode2) {
  const std::string socket = scratch_.Join("notify");
  NotifySocket notify(socket);
  // The socket is provided but --path is left out, so the command gets past the notify check and
  // the failure comes from the agent itself.
  testing::Child service({KESTO_BINARY, "service", "--data", Data()}, scratch_.path().string(), scratch_,
                         {"NOTIFY_SOCKET=" + socket});
  const Finished f = service.Wait();
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "agent requires explicit scan paths\n");
  // Reading after the process has exited works because datagrams already sent stay queued in the
  // receiving socket.
  EXPECT_NE(notify.ReadUntil("STATUS=stopped after an agent failure").find("STATUS=stopped after an agent failure"),
            std::string::npos);
}

// The unit file as shipped, checked by systemd's own verifier (with the test's kesto in
// place of the installed one).
TEST(ServiceUnit, Verifies) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  std::ifstream in(std::string(KESTO_SOURCE_DIR) + "/packaging/systemd/kesto.service");
  std::string unit(std::istreambuf_iterator<char>(in), {});
  // A unit file that could not be opened also reads as empty, so this catches a wrong source
  // directory before the verifier runs.
  ASSERT_FALSE(unit.empty());
  // The verifier also checks that the commands a unit names exist, and kesto need not be installed
  // on the machine running the test.
  unit = std::regex_replace(unit, std::regex("/usr/bin/kesto"), KESTO_BINARY);
  const std::string path = dir.WriteFile("kesto.service", unit);
  Finished f = testing::RunProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", path}, dir.path().string(), dir);
  EXPECT_EQ(f.code, 0) << f.out << f.err;
  // The verifier can print a warning and still exit with 0, and it may complain about other units
  // on the machine. Only messages that name this unit count.
  EXPECT_EQ(f.err.find("kesto.service"), std::string::npos) << f.err;
}

}  // namespace
}  // namespace kesto::commands
