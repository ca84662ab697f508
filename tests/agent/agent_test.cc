// The agent run against the real local server, real files and a real proxy on loopback,
// on a clock the test moves; what it did is read back from its journal and log.

#include "agent/agent.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "platform/path.h"
#include "quarantine/vault.h"
#include "scan/definitions.h"
#include "secure/files.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/signing.h"
#include "support/sockets.h"
#include "support/stand_in_clamd.h"
#include "support/temp_dir.h"
#include "support/thread_priorities.h"

namespace kesto::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::TempDir;

// A log that the agent writes to while the test reads it.
class SharedLog : public std::ostream {
 public:
  // The base is constructed before buffer_, so it is handed only the address. Nothing may be
  // written through the stream until the constructor has finished.
  SharedLog() : std::ostream(&buffer_) {}
  // Returns a copy taken under the lock, so the caller can search it while the agent goes on
  // writing.
  std::string Text() {
    std::lock_guard lock(buffer_.mu);
    return buffer_.text;
  }

 private:
  // Unbuffered: every character goes straight into text.
  struct Buffer : std::streambuf {
    std::mutex mu;
    std::string text;  // guarded by mu
    // Appends a whole run of characters under one lock, so Text sees either none or all of it. A
    // line written in several pieces can still be seen half done.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<size_t>(n));
      return n;
    }
    // No put area is ever set, so single characters arrive here one by one. An eof argument means
    // there is nothing to store; not_eof then reports success, since returning eof would mark the
    // stream as failed.
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      std::lock_guard lock(mu);
      text.push_back(traits_type::to_char_type(c));
      return c;
    }
  };
  Buffer buffer_;
};

// The parts of a journal event that the tests compare. Fields that vary from run to run are left
// out.
struct Recorded {
  std::string type, action, detail;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = MakeClient(server_.origin());
    scanned_.WriteFile("clean.txt", "nothing here\n");
    options_.scan.paths = {scanned_.path().string()};
    options_.scan_interval = 1min;
    options_.update_interval = 1min;
    options_.proxy_listen = "";
    options_.log = &log_;
    executable_ = scratch_.WriteFile("kesto", "an executable");
    seams_.executable_path = [this]() -> Result<std::string> { return executable_; };
    seams_.apply_network = [this](const Context&, const network::Policy&,
                                  const network::ApplyOptions& options) {
      std::lock_guard lock(mu_);
      ++applied_;
      apply_server_ = options.server;
      // Told before the rules are loaded, whether or not loading then fails.
      if (options.note) options.note("nftables: accepting what the test says");
      return apply_error_;
    };
    seams_.clock = &clock_;
    seams_.serve.shutdown_grace = 200ms;
    Observe();
  }

  // Every event recorded goes to observed_ as well.
  void Observe() {
    client_->ObserveEvents([this](const model::Event& event) {
      std::lock_guard lock(observed_mu_);
      observed_.push_back(Recorded{event.type, event.action, event.detail});
      observed_cv_.notify_all();
    });
  }

  // Moves the agent's clock by step once every waiter of the run has caught up with it,
  // and returns once what fell due has been served (a scan started, an update, a
  // heartbeat or a poll done).
  void Tick(std::chrono::nanoseconds step) {
    ASSERT_TRUE(clock_.Settle()) << "the run did not come back to waiting";
    clock_.Advance(step);
    ASSERT_TRUE(clock_.Settle()) << "the run did not serve what fell due";
  }

  std::unique_ptr<client::Client> MakeClient(const std::string& origin) {
    client::Config config{origin, secure::Random().value(), "", keys_.trust()};
    auto client = client::Client::New(state_.path().string(), config, scan::WithDefinitionUsers());
    EXPECT_TRUE(client.ok()) << client.error().text();
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Builds a set that is valid now: created a minute ago, so it does not lie in the future, and
  // expiring 24 hours after that, 23 hours 59 minutes from now.
  model::Definitions Set(uint64_t sequence, std::vector<std::string> domains = {"blocked.example"}) {
    model::Definitions set;
    set.sequence = sequence;
    set.created = Time::Now().Add(-1min);
    set.expires = set.created.Add(24h);
    set.rules.push_back(model::Rule{"demo", "Demo.Pattern", "", "6b6573746f2d64656d6f"});
    set.blocked_domains = std::move(domains);
    return set;
  }

  // Signs the set and replaces the one the server offers. A failed ASSERT leaves only this helper,
  // not the test that called it.
  void Publish(const model::Definitions& set) {
    auto text = json::Encode(keys_.updates.SealRecord("definitions", set), json::Style::kIndented);
    ASSERT_TRUE(text.ok());
    server_.dir().WriteFile("definitions.json", *text);
  }

  // The server's set, taken into the cache as an earlier update would have.
  void Cache(const model::Definitions& set) {
    Publish(set);
    // Calls the client directly, before any agent runs. The tests that compare the whole sequence
    // rely on this leaving no event in the journal.
    ASSERT_TRUE(client_->Update(Context()).ok());
  }

  // Reads the journal from the beginning at each call. A missing file gives an empty list, and a
  // line that does not decode, such as one still being appended, is skipped until a later call
  // finds it complete.
  std::vector<Recorded> Events() const {
    std::vector<Recorded> seen;
    std::ifstream in(state_.path() / "events.ndjson");
    std::string line;
    while (std::getline(in, line)) {
      model::Event event;
      if (json::Decode(line, event).ok()) seen.push_back(Recorded{event.type, event.action, event.detail});
    }
    return seen;
  }

  size_t Count(std::string_view type, std::string_view action) const {
    size_t n = 0;
    for (const Recorded& s : Events()) {
      if (s.type == type && s.action == action) ++n;
    }
    return n;
  }

  // Whether some event carries detail.
  bool Seen(std::string_view detail) const {
    for (const auto& event : Events()) {
      if (event.detail == detail) return true;
    }
    return false;
  }

  // Waits up to ten seconds for at least count events of type/action to be recorded;
  // once it returns true they are in the journal too.
  bool WaitFor(std::string_view type, std::string_view action, size_t count = 1) {
    std::unique_lock lock(observed_mu_);
    const bool seen = observed_cv_.wait_for(lock, 10s, [&] {
      return static_cast<size_t>(std::count_if(observed_.begin(), observed_.end(), [&](const Recorded& r) {
               return r.type == type && r.action == action;
             })) >= count;
    });
    lock.unlock();
    // The observer is told before the line is appended, under the event lock, which
    // ObserveEvents takes too: once it returns, the journal has the line.
    Observe();
    return seen;
  }

  // Starts the agent on a thread of its own; Stop ends it and returns its result.
  void Start() {
    auto [ctx, cancel] = Context().WithCancel();
    cancel_ = std::move(cancel);
    run_ = std::async(std::launch::async,
                      [this, ctx = ctx] { return agent::Run(ctx, *client_, options_, seams_); });
  }
  // Starts the agent with its proxy on a free loopback port and returns the port, once
  // the proxy listens.
  uint16_t StartServingProxy() {
    options_.proxy_listen = "127.0.0.1:0";
    seams_.serve.on_listening = [this](const std::string& address) { bound_.set_value(address); };
    Start();
    const std::string address = bound_.get_future().get();
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  Error Stop() {
    cancel_();
    return run_.get();
  }

  std::vector<std::string> Sequence() const {
    std::vector<std::string> names;
    for (const Recorded& s : Events()) names.push_back(s.type + "/" + s.action);
    return names;
  }

  TempDir state_;
  TempDir scratch_;
  TempDir scanned_;
  testing::TrustKeys keys_;
  LoopbackServer server_;
  std::unique_ptr<client::Client> client_;
  SharedLog log_;
  AgentOptions options_;
  AgentSeams seams_;
  testing::ManualClock clock_;
  std::mutex observed_mu_;
  std::condition_variable observed_cv_;
  std::vector<Recorded> observed_;  // guarded by observed_mu_: every event recorded, in order
  std::string executable_;
  std::mutex mu_;
  int applied_ = 0;           // guarded by mu_
  Error apply_error_;         // guarded by mu_
  std::string apply_server_;  // guarded by mu_; the server the last apply was told
  std::future<Error> run_;
  std::promise<std::string> bound_;  // the proxy's address, told once it listens
  CancelScope cancel_;               // destroyed first: a test that fails early still ends the agent
};

TEST_F(AgentTest, OptionsAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds scan, update;
    bool paths;
    std::string want;
  };
  // 59 seconds is just below the limit, and the other interval is valid in each case, so each of
  // the two checks is tested by itself.
  const Case cases[] = {
      {"scan interval of 59 seconds", 59s, 1min, true, "agent intervals must be at least one minute"},
      {"update interval of 59 seconds", 1min, 59s, true, "agent intervals must be at least one minute"},
      {"no scan paths", 1min, 1min, false, "agent requires explicit scan paths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions options = options_;
    options.scan_interval = c.scan;
    options.update_interval = c.update;
    if (!c.paths) options.scan.paths.clear();
    EXPECT_EQ(agent::Run(Context(), *client_, options, seams_).text(), c.want);
  }
  // No journal and no request served: the options were refused before the agent touched its state
  // or the network.
  EXPECT_FALSE(fs::exists(state_.path() / "events.ndjson"));
  EXPECT_TRUE(server_.served().empty());
}

TEST_F(AgentTest, StartsScansAndStopsInOrder) {
  Cache(Set(1));
  Start();
  // Stopping earlier could cancel the scan, and the sequence below would lack its event.
  ASSERT_TRUE(WaitFor("scan_finished", "completed")) << log_.Text() << ::testing::PrintToString(Sequence());
  ASSERT_TRUE(Stop().ok());
  // A start-up update that works is not reported; the first scan starts at once.
  std::vector<std::string> got = Sequence();
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "agent/started");
  EXPECT_EQ(got[1], "scan_finished/completed");
  EXPECT_EQ(got[2], "agent/stopped");
  EXPECT_EQ(Events()[0].detail, "version=0.1.1");
  EXPECT_EQ(Events()[2].detail, "OS/service shutdown requested");

  // Log lines: whole seconds in UTC, kind, action, detail.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ agent started: version=0\.1\.1\n)");
  std::smatch match;
  const std::string text = log_.Text();
  EXPECT_TRUE(std::regex_search(text, match, line)) << text;
}

// The status line is told once started and again after each outcome, and says what went
// wrong: here a start-up update refused as a rollback, then the first scan's counts.
TEST_F(AgentTest, TheStatusLineFollowsEveryOutcome) {
  Cache(Set(2));
  Publish(Set(1));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu
  seams_.on_status = [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
    cv.notify_all();
  };
  Start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return lines.size() >= 2; })) << ::testing::PrintToString(lines);
  }
  ASSERT_TRUE(Stop().ok());
  const std::string update =
      "last update \\d\\d:\\d\\d UTC failed: definition rollback or sequence reuse rejected";
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex("protecting; first scan running; definitions 2 valid until \\d{4}-\\d\\d-\\d\\d; " +
                 update)))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("protecting; last scan \\d\\d:\\d\\d UTC: \\d+ files?, \\d+ detections?, "
                           "0 errors; definitions 2 valid until \\d{4}-\\d\\d-\\d\\d; " +
                           update)))
      << lines[1];
}

// A scheduled scan yields to the host: its own thread and its file workers (two at most)
// run at idle CPU and I/O priority, as the system reports them during the scan.
TEST_F(AgentTest, ScheduledScansRunAtIdlePriority) {
  for (int i = 0; i < 8; ++i) scanned_.WriteFile("demo-" + std::to_string(i), "a kesto-demo file");
  testing::PriorityProbe probe;
  std::ostream records(&probe);
  options_.scan.output = &records;
  Cache(Set(1));
  Start();
  ASSERT_TRUE(WaitFor("scan_finished", "completed")) << log_.Text();
  ASSERT_TRUE(Stop().ok());
  const auto readings = probe.readings();
  ASSERT_EQ(readings.size(), 8u);
  for (const auto& reading : readings) {
    EXPECT_TRUE(reading.writer_priority.idle_cpu);
    EXPECT_TRUE(reading.writer_priority.idle_io);
    size_t idle = 0;
    bool writer_idle = false;
    for (const auto& task : reading.tasks) {
      if (!task.idle_cpu) continue;
      EXPECT_TRUE(task.idle_io) << task.tid;
      ++idle;
      writer_idle = writer_idle || task.tid == reading.writer;
    }
    EXPECT_TRUE(writer_idle);
    // The scan's thread, at most two workers, and the event recorder it started.
    EXPECT_GE(idle, 2u);
    EXPECT_LE(idle, 4u);
  }
}

TEST_F(AgentTest, AnUnreachableServerDelaysStartOnlyUpToTheUpdateDeadline) {
  Cache(Set(1));
  // The server holds the update until the client gives up.
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.Route("/v1/definitions", [&arrived, released](const tools::ServerRequest&) {
    arrived.set_value();
    released.wait_for(30s);
    return tools::ServerResponse::Problem(503, "later");
  });
  Start();
  arrived.get_future().wait();
  clock_.Advance(kStartupUpdateDeadline);
  const bool started = WaitFor("agent", "started");
  release.set_value();
  ASSERT_TRUE(started);
  ASSERT_TRUE(Stop().ok());
  const std::vector<Recorded> events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].type + "/" + events[0].action, "update/failed");
  EXPECT_NE(events[0].detail.find("context deadline exceeded"), std::string::npos) << events[0].detail;
  EXPECT_EQ(events[1].type + "/" + events[1].action, "agent/started");
}

TEST_F(AgentTest, WithoutCachedDefinitionsTheAgentDoesNotStart) {
  // Nothing was published or cached, so the start-up update fails and there is no set to fall back
  // on. Run returns by itself and needs no thread.
  const Error err = agent::Run(Context(), *client_, options_, seams_);
  EXPECT_TRUE(err.IsNotFound()) << err.text();
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"update/failed", "agent/start_failed"}));
  EXPECT_EQ(Count("agent", "started"), 0u);
}

TEST_F(AgentTest, ExpiredDefinitionsProtectAndAreReportedAtEveryHeartbeat) {
  model::Definitions expired = Set(1);
  expired.created = Time::Now().Add(-48h);
  expired.expires = Time::Now().Add(-24h);
  auto text = json::Encode(keys_.updates.SealRecord("definitions", expired), json::Style::kIndented);
  ASSERT_TRUE(text.ok());
  state_.WriteFile("definitions.json", *text + "\n");
  Start();
  ASSERT_TRUE(WaitFor("agent", "started"));
  for (size_t beat = 1; beat <= 3; ++beat) {
    Tick(kHeartbeatPeriod);
    ASSERT_TRUE(WaitFor("definitions", "expired", beat));
  }
  ASSERT_TRUE(Stop().ok());
  EXPECT_EQ(Count("agent", "started"), 1u);
  for (const Recorded& s : Events()) {
    if (s.type == "definitions") {
      EXPECT_EQ(s.detail, "cached protection continues; update required");
    }
  }
}

TEST_F(AgentTest, ScansNeverOverlap) {
  Cache(Set(1));
  testing::StandInClamd clamd;
  clamd.Answer(testing::StandInClamd::Behaviour::kNeverAnswer);
  options_.scan.clamd = clamd.address();
  Start();
  ASSERT_TRUE(WaitFor("agent", "started"));
  // Many scan ticks pass while the first scan waits on the daemon.
  ASSERT_EQ(clamd.WaitForExchanges(1).size(), 1u);
  for (int i = 0; i < 5; ++i) Tick(options_.scan_interval);
  EXPECT_EQ(clamd.connections(), 1u);
  ASSERT_TRUE(Stop().ok()) << "the running scan is cancelled and waited for";
  EXPECT_EQ(Count("scan_finished", "completed"), 0u);
}

TEST_F(AgentTest, FileErrorsAndLaterScans) {
  Cache(Set(1));
  options_.scan.paths.push_back(scanned_.Join("missing"));
  Start();
  ASSERT_TRUE(WaitFor("scan", "failed"));
  Tick(options_.scan_interval);
  ASSERT_TRUE(WaitFor("scan", "failed", 2)) << "every scheduled scan runs once the previous one ended";
  ASSERT_TRUE(Stop().ok());
  for (const Recorded& s : Events()) {
    if (s.type == "scan") {
      EXPECT_EQ(s.detail, "scan completed with 1 errors");
    }
  }
}

// Sends one proxied request for host and returns the status line.
std::string ProxiedStatus(uint16_t port, const std::string& host) {
  const int fd = testing::ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  const std::string request =
      "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  static_cast<void>(::write(fd, request.data(), request.size()));
  std::string answer;
  char buffer[512];
  ssize_t n;
  while (answer.find("\r\n") == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// A requested address with an encoded line break never writes a line of its own into the
// log: every line the agent wrote is one of its own lines.
TEST_F(AgentTest, ARequestedAddressCannotForgeALogLine) {
  Cache(Set(1, {"blocked.example"}));
  options_.proxy_listen = "127.0.0.1:0";
  std::promise<std::string> bound;
  seams_.serve.on_listening = [&bound](const std::string& address) { bound.set_value(address); };
  Start();
  const std::string address = bound.get_future().get();
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  ASSERT_TRUE(WaitFor("agent", "started"));
  for (const std::string host : {"x%0aFORGED.blocked.example", "blocked.example%0d%0aFORGED"}) {
    SCOPED_TRACE(host);
    EXPECT_NE(ProxiedStatus(port, host), "connect failed");
  }
  ASSERT_TRUE(Stop().ok());
  const std::string text = log_.Text();
  EXPECT_NE(text.find("FORGED"), std::string::npos) << "the requests were logged\n" << text;
  std::istringstream lines(text);
  const std::regex own(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [a-z_]+ [a-z_]+: .*)");
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, own)) << line;
  }
}

TEST_F(AgentTest, UpdatesSwapThePolicyWithoutARestart) {
  Cache(Set(1));
  options_.apply_network = true;
  const uint16_t port = StartServingProxy();
  ASSERT_TRUE(WaitFor("agent", "started"));
  EXPECT_EQ(ProxiedStatus(port, "blocked.example"), "HTTP/1.1 403 Forbidden");
  ASSERT_TRUE(WaitFor("network_block", "blocked"));
  EXPECT_TRUE(Seen("blocked.example: blocked domain or IP"));
  // The rules at start-up were told the client's server, and what they accept is recorded.
  ASSERT_TRUE(WaitFor("network_policy", "applied"));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(apply_server_, server_.origin());
  }

  // Native rules that fail keep the previous policy and record no "applied".
  {
    std::lock_guard lock(mu_);
    apply_error_ = Error::Message("firewall said no");
  }
  Publish(Set(2, {"blocked.example", "new.example"}));
  Tick(options_.update_interval);
  ASSERT_TRUE(WaitFor("network_policy", "apply_failed"));
  EXPECT_EQ(Count("update", "applied"), 0u);
  // Each update is one at a time in the main loop: none recorded "applied" since the failure.
  const size_t applied_while_failing = Count("network_policy", "applied");
  Tick(options_.update_interval);
  ASSERT_TRUE(WaitFor("network_policy", "apply_failed", 2));
  EXPECT_EQ(Count("network_policy", "applied"), applied_while_failing) << "a failed apply accepts nothing";
  {
    std::lock_guard lock(mu_);
    apply_error_ = Error();
  }
  Tick(options_.update_interval);
  ASSERT_TRUE(WaitFor("update", "applied"));
  // The new list is in force in the running proxy.
  EXPECT_EQ(ProxiedStatus(port, "new.example"), "HTTP/1.1 403 Forbidden");
  ASSERT_TRUE(WaitFor("network_block", "blocked", 2));
  EXPECT_TRUE(Seen("new.example: blocked domain or IP"));
  ASSERT_TRUE(Stop().ok());
  for (const Recorded& s : Events()) {
    if (s.type == "update" && s.action == "applied") {
      EXPECT_EQ(s.detail, "sequence=2");
    }
    if (s.type == "network_policy" && s.action == "apply_failed") {
      EXPECT_EQ(s.detail, "firewall said no");
    }
    if (s.type == "network_policy" && s.action == "applied") {
      EXPECT_EQ(s.detail, "nftables: accepting what the test says");
    }
  }
  std::lock_guard lock(mu_);
  EXPECT_GE(applied_, 3) << "at start-up and at each update";
}

TEST_F(AgentTest, AProxyThatCannotListenIsAStartFailure) {
  Cache(Set(1));
  uint16_t port = 0;
  // Stays open until both cases have run, so the port is really in use when the agent tries it.
  const int taken = testing::ListenLoopback(0, &port);
  ASSERT_GE(taken, 0);
  const std::string in_use = "127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string listen;
    std::string want;
  };
  // The second address is refused for being a name, even though localhost normally resolves to
  // loopback.
  const Case cases[] = {
      {in_use, "network proxy: listen tcp " + in_use + ": address already in use"},
      {"localhost:18097", "network proxy: proxy must bind a literal loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    options_.proxy_listen = c.listen;
    EXPECT_EQ(agent::Run(Context(), *client_, options_, seams_).text(), c.want);
  }
  ::close(taken);
  EXPECT_EQ(Count("agent", "started"), 0u);
  // Both runs append to the same journal, one failure each.
  EXPECT_EQ(Count("agent", "start_failed"), 2u);
  EXPECT_EQ(Count("scan_finished", "completed"), 0u) << "no scan starts before the proxy listens";
}

TEST_F(AgentTest, AStagedPermitStopsTheAgent) {
  Cache(Set(1));
  Start();
  ASSERT_TRUE(WaitFor("scan_finished", "completed")) << "the first scan's events come before the stop";

  // A request that cannot be accepted is denied once and the agent goes on.
  state::MaintenanceRequest bad{keys_.licenses.Seal("maintenance", "{}"), "stop", std::string(63, 'a')};
  ASSERT_TRUE(secure::WriteJSON((state_.path() / "pending-maintenance.json").string(), bad).ok());
  Tick(kControlPeriod);
  ASSERT_TRUE(WaitFor("tamper", "maintenance_denied"));

  const Time now = Time::Now();
  const model::Maintenance permit{secure::Random().value(), client_->config().device_id, "stop", now,
                                  now.Add(5min)};
  auto text = json::Encode(keys_.licenses.SealRecord("maintenance", permit));
  ASSERT_TRUE(text.ok());
  const std::string path = scratch_.WriteFile("permit.json", *text);
  auto id = client_->StageMaintenance(path, "stop");
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(clock_.Settle());
  clock_.Advance(kControlPeriod);
  // The agent ends by itself, without its caller cancelling it.
  ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run_.get().ok());
  const std::vector<std::string> got = Sequence();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "maintenance/authorized");
  EXPECT_EQ(got.back(), "agent/stopped");
  EXPECT_EQ(Count("tamper", "maintenance_denied"), 1u) << "a refused request is reported once";
  EXPECT_TRUE(client_->ConfirmMaintenance(path, "stop", *id).ok());
}

// A quarantine that could not give a file its name back (or was killed) left it held; the
// agent's start settles it before anything scans, whether or not the agent quarantines:
// the name is taken, so the file goes into the vault under its true path, and says so.
TEST_F(AgentTest, AStrandedQuarantineIsSettledAtStart) {
  Cache(Set(1));
  const std::string vault = (state_.path() / "quarantine").string();
  const std::string path = platform::AbsolutePath(scratch_.WriteFile("held.bin", "detected")).value();
  quarantine::Seams seams;
  seams.before = [&](quarantine::Step step) {
    if (step == quarantine::Step::kOpenHeld) std::ofstream(path) << "newcomer";
    return Error();
  };
  ASSERT_FALSE(quarantine::Put(vault, path, secure::Hash("another content"), "Demo.Pattern", seams).ok());

  Start();
  ASSERT_TRUE(WaitFor("scan_finished", "completed")) << log_.Text();
  ASSERT_TRUE(Stop().ok());
  const std::vector<std::string> got = Sequence();
  ASSERT_GE(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "quarantine/recovered") << ::testing::PrintToString(got);
  EXPECT_EQ(got[1], "agent/started");
  auto items = quarantine::List(vault);
  ASSERT_TRUE(items.ok()) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].original, path);
  EXPECT_EQ((*items)[0].sha256, secure::Hash("detected"));
  EXPECT_TRUE(Seen((*items)[0].id)) << "the event names the item";
  EXPECT_EQ(testing::ReadFile(path), "newcomer");
}

TEST_F(AgentTest, LongDetailsAreCutAlikeInTheLogAndTheJournal) {
  Cache(Set(1));
  options_.require_signed_binary = true;
  // The verification error names the executable, whose path is made longer than a detail.
  std::string deep = scratch_.path().string();
  // Ten components of 241 characters with their slash add 2410, more than the 2048 kept of a
  // detail. Each name stays below the 255 bytes that common file systems allow.
  for (int i = 0; i < 10; ++i) deep += "/" + std::string(240, static_cast<char>('a' + i));
  fs::create_directories(deep);
  executable_ = deep + "/kesto";
  model::Release release;
  release.sequence = 1;
  release.version = "0.1.1";
  release.created = Time::Now();
  release.expires = release.created.Add(1h);
  auto manifest = json::Encode(keys_.updates.SealRecord("release", release), json::Style::kIndented);
  ASSERT_TRUE(manifest.ok());
  state_.WriteFile("release.json", *manifest + "\n");
  const Error err = agent::Run(Context(), *client_, options_, seams_);
  ASSERT_TRUE(err.text().starts_with("agent integrity: ")) << err.text();
  // Guards the test itself: a shorter error would not be cut, and the comparisons below would
  // prove nothing. Run returns the error at full length.
  ASSERT_GT(err.text().size(), 2048u);
  std::vector<Recorded> events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().action, "start_failed");
  EXPECT_EQ(events.back().detail, err.text().substr(0, 2048));
  const std::string text = log_.Text();
  // Begins with the space after the timestamp, so the time of the line need not be known.
  const std::string want = " agent start_failed: " + err.text().substr(0, 2048) + "\n";
  // Without this check a shorter log would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want);
}

// The events the server has received from this device so far.
std::vector<Recorded> Uploaded(const LoopbackServer& server) {
  std::vector<Recorded> seen;
  std::ifstream in(server.dir().path() / "events.ndjson");
  for (std::string line; std::getline(in, line);) {
    model::Event event;
    if (json::Decode(line, event).ok()) seen.push_back(Recorded{event.type, event.action, event.detail});
  }
  return seen;
}

// One request whose host, once its percent-encoding is undone, is 700 bytes that are not
// UTF-8, among ordinary refusals: every event still reaches the server within two uploads.
TEST_F(AgentTest, ARequestOfInvalidTextStopsNoUpload) {
  Cache(Set(1));
  const uint16_t port = StartServingProxy();
  ASSERT_TRUE(WaitFor("agent", "started"));
  std::string poison;
  for (int i = 0; i < 700; ++i) poison += "%ff";
  EXPECT_EQ(ProxiedStatus(port, poison), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(ProxiedStatus(port, "blocked.example"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(ProxiedStatus(port, "203.0.113.7:8000"), "HTTP/1.1 403 Forbidden");
  ASSERT_TRUE(WaitFor("network_block", "blocked", 3));

  const std::vector<Recorded> journaled = Events();
  const size_t uploads = server_.CountFor("/v1/events");
  const auto all_uploaded = [&] {
    const std::vector<Recorded> uploaded = Uploaded(server_);
    return std::all_of(journaled.begin(), journaled.end(), [&](const Recorded& event) {
      return std::any_of(uploaded.begin(), uploaded.end(), [&](const Recorded& u) {
        return u.type == event.type && u.action == event.action && u.detail == event.detail;
      });
    });
  };
  for (int beat = 0; beat < 2 && !all_uploaded(); ++beat) Tick(kHeartbeatPeriod);
  ASSERT_TRUE(all_uploaded()) << server_.CountFor("/v1/events") << " uploads";
  EXPECT_LE(server_.CountFor("/v1/events"), uploads + 2) << "not within two heartbeats";
  ASSERT_TRUE(Stop().ok());
  EXPECT_FALSE(fs::exists(state_.path() / "events-set-aside")) << "nothing needed setting aside";
}

// 2,000 refusals of one destination as fast as eight clients can make them, then a
// detection: the detection goes out with the next upload, and the journal holds a few
// events that count every refusal instead of one line each.
TEST_F(AgentTest, AFloodOfRefusalsHidesNoDetection) {
  Cache(Set(1));
  std::promise<void> scan_ended;
  std::future<void> first_scan_ended = scan_ended.get_future();
  bool told = false;  // the main loop's alone, like on_status
  seams_.on_status = [&scan_ended, &told](const std::string& line) {
    if (told || line.find("last scan") == std::string::npos) return;
    told = true;
    scan_ended.set_value();
  };
  const uint16_t port = StartServingProxy();
  ASSERT_TRUE(WaitFor("agent", "started"));

  constexpr int kClients = 8;
  constexpr int kEach = 250;
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (ProxiedStatus(port, "blocked.example") == "HTTP/1.1 403 Forbidden") refused.fetch_add(1);
      }
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_EQ(refused.load(), kClients * kEach);

  scanned_.WriteFile("infected.txt", "kesto-demo");
  // The next scan tick starts a scan only once the main loop has seen the first one end,
  // which it tells in the status line.
  ASSERT_EQ(first_scan_ended.wait_for(30s), std::future_status::ready);
  Tick(options_.scan_interval);
  ASSERT_TRUE(WaitFor("detection", "reported"));
  const size_t uploads = server_.CountFor("/v1/events");
  const auto detected = [&] {
    for (const Recorded& event : Uploaded(server_)) {
      if (event.type == "detection") return true;
    }
    return false;
  };
  for (int beat = 0; beat < 2 && !detected(); ++beat) Tick(kHeartbeatPeriod);
  ASSERT_TRUE(detected());
  EXPECT_LE(server_.CountFor("/v1/events"), uploads + 2) << "not with the next upload";
  ASSERT_TRUE(Stop().ok());

  // Every refusal is counted, by far fewer events than refusals.
  uint64_t counted = 0;
  size_t events = 0;
  for (const Recorded& event : Events()) {
    if (event.type != "network_block") continue;
    ++events;
    if (event.action == "blocked") {
      EXPECT_EQ(event.detail, "blocked.example: blocked domain or IP");
      ++counted;
    } else {
      ASSERT_EQ(event.action, "repeated");
      EXPECT_TRUE(event.detail.ends_with(" more within 1m0s: blocked.example: blocked domain or IP"))
          << event.detail;
      counted += std::stoull(event.detail.substr(0, event.detail.find(' ')));
    }
  }
  EXPECT_EQ(counted, static_cast<uint64_t>(kClients * kEach));
  EXPECT_LE(events, 4u);
}

// Real-time protection needs a privilege the agent may lack: it then starts without it,
// says why once, and scans on schedule as before.
TEST_F(AgentTest, OnAccessThatCannotRunLeavesTheAgentRunning) {
  Cache(Set(1));
  options_.on_access = true;
  seams_.realtime.calls.fanotify_init = [](unsigned, unsigned) {
    errno = EPERM;
    return -1;
  };
  Start();
  ASSERT_TRUE(WaitFor("scan_finished", "completed")) << log_.Text();
  ASSERT_TRUE(Stop().ok());
  const std::vector<std::string> got = Sequence();
  ASSERT_GE(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "realtime/unavailable");
  EXPECT_NE(Events()[0].detail.find("CAP_SYS_ADMIN"), std::string::npos) << Events()[0].detail;
  EXPECT_EQ(got[1], "agent/started");
}

// A tmpfs of the test's own at root, in a mount namespace private to this process, so that
// no fanotify mark reaches any other file system of the machine. Unmounted when destroyed;
// refused() says why the system would not have it.
class PrivateTmpfs {
 public:
  explicit PrivateTmpfs(const std::string& root) : root_(root) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused_ =
          std::string("real fanotify needs root in a private mount namespace: ") + std::strerror(errno);
      return;
    }
    fs::create_directories(root_);
    if (mount("kesto-agent-test", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") != 0) {
      refused_ = std::string("cannot mount a private tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~PrivateTmpfs() {
    if (mounted_) umount2(root_.c_str(), MNT_DETACH);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  const std::string& refused() const { return refused_; }

 private:
  std::string root_;
  std::string refused_;
  bool mounted_ = false;
};

// Runs fn in a child process and returns its exit code (-1 when it did not exit): what the
// child writes or runs is another process's, which the agent watches, never its own.
int InChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes content to path from a child process; true when it was written whole.
bool WriteInChild(const std::string& path, const std::string& content) {
  return InChild([&] {
           std::ofstream out(path, std::ios::binary);
           out << content;
           out.close();
           return out ? 0 : 1;
         }) == 0;
}

// The agent with real fanotify over a private tmpfs.
TEST_F(AgentTest, OnAccessReportsWrittenFilesAndRefusesDetectedPrograms) {
  const std::string root = scratch_.Join("watched");
  PrivateTmpfs tmpfs(root);
  if (!tmpfs.refused().empty()) GTEST_SKIP() << tmpfs.refused();
  Cache(Set(1));
  options_.scan.paths = {root};
  options_.on_access = true;
  std::mutex lines_mu;
  std::vector<std::string> lines;  // guarded by lines_mu
  seams_.on_status = [&](const std::string& line) {
    std::lock_guard lock(lines_mu);
    lines.push_back(line);
  };
  Start();
  ASSERT_TRUE(WaitFor("agent", "started")) << log_.Text();
  std::ifstream in("/bin/true", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string detected = program + "kesto-demo";
  const std::string bad = root + "/bad";
  // Written and run by a child: the agent's own process is never held nor reported.
  ASSERT_TRUE(WriteInChild(bad, detected));
  fs::permissions(bad, fs::perms::owner_all);
  ASSERT_TRUE(WaitFor("detection", "reported")) << log_.Text();
  EXPECT_EQ(InChild([&] {
              execl(bad.c_str(), bad.c_str(), static_cast<char*>(nullptr));
              return errno == EPERM ? 77 : 78;
            }),
            77);
  ASSERT_TRUE(WaitFor("detection", "blocked")) << log_.Text();
  ASSERT_TRUE(Stop().ok());
  EXPECT_EQ(Count("realtime", "started"), 1u);
  // The status line says so from the start.
  std::lock_guard lock(lines_mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("; real-time protection on; 0 scanned, 0 refused, 0 dropped"),
            std::string::npos)
      << lines.front();
  EXPECT_NE(log_.Text().find("detection blocked: " + bad + ": Demo.Pattern"), std::string::npos)
      << log_.Text();
}

// What --exclude leaves out of scans is left out of real-time protection too: a detected
// file written in an excluded folder gives nothing, one written beside it is reported.
TEST_F(AgentTest, OnAccessLeavesOutWhatExcludeNames) {
  const std::string root = scratch_.Join("watched");
  PrivateTmpfs tmpfs(root);
  if (!tmpfs.refused().empty()) GTEST_SKIP() << tmpfs.refused();
  fs::create_directories(root + "/build");
  Cache(Set(1));
  options_.scan.paths = {root};
  options_.scan.excludes = {root + "/build"};
  options_.on_access = true;
  Start();
  ASSERT_TRUE(WaitFor("agent", "started")) << log_.Text();
  ASSERT_TRUE(WaitFor("scan_finished", "completed")) << log_.Text();
  // The excluded file first: the watcher takes written files in order, so once the second
  // is reported the first has been passed over.
  ASSERT_TRUE(WriteInChild(root + "/build/left-out", "a kesto-demo file"));
  ASSERT_TRUE(WriteInChild(root + "/reported", "a kesto-demo file"));
  ASSERT_TRUE(WaitFor("detection", "reported")) << log_.Text();
  ASSERT_TRUE(Stop().ok());
  EXPECT_EQ(Count("detection", "reported"), 1u);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("detection reported: " + root + "/reported: Demo.Pattern"), std::string::npos) << log;
  EXPECT_EQ(log.find("left-out"), std::string::npos) << log;
}

TEST(AgentLogLine, WholeSecondsInUTC) {
  // The fraction is dropped, not rounded, or the line would show 08:00:01. The offset of 3600
  // seconds is not added, or it would show 09:00:00.
  EXPECT_EQ(LogLine(Time::FromUnix(1738310400, 999999999, 3600), "agent", "started", "version=0.1.1"),
            "2025-01-31T08:00:00Z agent started: version=0.1.1\n");
}

// A destination someone requested cannot start a line of its own in the log.
TEST(AgentLogLine, ControlCharactersAreEscaped) {
  EXPECT_EQ(LogLine(Time::FromUnix(1738310400, 0, 0), "network_block", "blocked",
                    "x\n2025-01-31T08:00:00Z agent stopped: FORGED\r\x1b[2J: blocked domain"),
            "2025-01-31T08:00:00Z network_block blocked: x\\n2025-01-31T08:00:00Z agent stopped: "
            "FORGED\\r\\u001b[2J: blocked domain\n");
}

}  // namespace
}  // namespace kesto::agent
