#include "agent/agent.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/cached_verdicts.h"
#include "agent/status.h"
#include "base/json.h"
#include "base/time.h"
#include "base/version.h"
#include "model/events.h"
#include "network/proxy/seams.h"
#include "network/rules/apply.h"
#include "network/run.h"
#include "platform/exclusion.h"
#include "platform/executable.h"
#include "platform/file_system.h"
#include "platform/path.h"
#include "platform/scheduling.h"
#include "scan/definitions.h"
#include "state/refusals.h"

namespace kesto::agent {

namespace {

// Files a scheduled scan scans at once.
constexpr size_t kScheduledScanWorkers = 2;

using namespace std::chrono_literals;
using SteadyClock = Clock::Steady;

// Details are cut to this many bytes, at a character boundary, in the log line and the
// event alike.
constexpr size_t kDetailBytes = 2048;

// Writes one log line and records its event as one unit. Called from the main loop, the
// control worker and the proxy's workers at once.
class Reporter {
 public:
  Reporter(client::Client& client, const Clock& clock, std::ostream* log)
      : client_(client), clock_(clock), log_(log) {}

  void operator()(const model::EventKind& kind, std::string_view detail) {
    const std::string cut = state::CutField(detail, kDetailBytes);
    std::lock_guard lock(mu_);
    if (log_ != nullptr) {
      *log_ << LogLine(clock_.Now(), kind.type, kind.action, cut);
      log_->flush();
    }
    Record(model::EventOf(kind, cut));
  }

  // A detection found outside a scan run (real-time protection): its log line says the
  // path and the name; the event keeps every field.
  void Detection(const model::Event& event) {
    std::lock_guard lock(mu_);
    if (log_ != nullptr) {
      *log_ << LogLine(clock_.Now(), event.type, event.action,
                       state::CutField(event.path + ": " + event.name, kDetailBytes));
      log_->flush();
    }
    Record(event);
  }

  // An event that could not be recorded, said on the log.
  void Failed(const Error& err) {
    std::lock_guard lock(mu_);
    Say(err);
  }

 private:
  // REQUIRES: mu_ held.
  void Record(const model::Event& event) {
    if (Error err = client_.Event(event); !err.ok()) Say(err);
  }

  // REQUIRES: mu_ held.
  void Say(const Error& err) {
    if (log_ == nullptr) return;
    *log_ << "event persistence failed: " << json::EscapeControls(err.text()) << '\n';
    log_->flush();
  }

  client::Client& client_;
  const Clock& clock_;
  std::ostream* const log_;
  std::mutex mu_;  // makes each log line and its event one unit; lines never interleave
};

// A periodic timer read by the main loop. It holds at most one pending tick: ticks that
// fall due while the loop is busy elsewhere are dropped, never queued up.
class Ticker {
 public:
  Ticker(SteadyClock::time_point start, std::chrono::nanoseconds period)
      : period_(std::chrono::duration_cast<SteadyClock::duration>(period)), next_(start + period_) {}

  SteadyClock::time_point next() const { return next_; }

  bool Due(SteadyClock::time_point now) {
    if (now < next_) return false;
    do {
      next_ += period_;
    } while (next_ <= now);
    return true;
  }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

// What a scan worker hands back: the run's own error and its summary.
struct ScanResult {
  Error error;
  scan::ScanSummary summary;
};

// Outcomes that workers hand to the main loop, each a place for one, and the wake-up
// that the main loop waits for.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> proxy;      // guarded by mu: how serving ended
  std::optional<ScanResult> scan;  // guarded by mu: how the scan worker's scan ended
  bool listening = false;          // guarded by mu: the proxy's listener is up

  template <typename T>
  void Post(std::optional<T> Mailbox::*slot, T outcome) {
    {
      std::lock_guard lock(mu);
      this->*slot = std::move(outcome);
    }
    cv.notify_all();
  }
  void Wake() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
};

class AgentRun {
 public:
  AgentRun(const Context& parent, client::Client& client, const AgentOptions& options,
           const AgentSeams& seams)
      : client_(client),
        options_(options),
        seams_(seams),
        clock_(seams.clock != nullptr ? *seams.clock : SystemClock()),
        report_(client, clock_, options.log),
        refusals_(
            [this](const model::EventKind& kind, const std::string& detail) {
              report_(kind, detail);
              return Error();  // the reporter logs a failure to record
            },
            [this] { return clock_.Now(); }) {
    auto [ctx, cancel] = parent.WithCancel();
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  // Every worker is joined before the run's state goes.
  ~AgentRun() {
    watcher_.reset();
    cancel_();
    Join(scan_thread_);
    Join(control_thread_);
    Join(proxy_thread_);
  }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // For what happens outside the loop (a failed start).
  void Report(const model::EventKind& kind, std::string_view detail) { report_(kind, detail); }

  Error Start() {
    auto executable = seams_.executable_path ? seams_.executable_path() : platform::ExecutablePath();
    if (!executable.ok()) return executable.error();
    executable_ = std::move(*executable);
    if (options_.require_signed_binary) {
      if (Error err = client_.VerifySelf(executable_); !err.ok()) return Error::Wrap("agent integrity", err);
    }

    {
      auto [update_ctx, stop_update] = clock_.WithTimeout(ctx_, kStartupUpdateDeadline);
      auto updated = client_.Update(update_ctx);
      if (!updated.ok()) report_(model::events::kUpdateFailed, updated.error().text());
      status_.last_update =
          ProtectionStatus::Update{clock_.Now(), updated.ok() ? "" : updated.error().text()};
    }

    model::Definitions definitions;
    if (Error err = client_.Definitions(true, definitions); !err.ok()) return err;
    status_.definitions = ProtectionStatus::Definitions{definitions.sequence, definitions.expires};
    network::ProxySeams proxy_seams;
    proxy_seams.allow_private = seams_.allow_private;
    auto built = network::NewPolicyProxy(
        definitions,
        [this](const model::Event& refusal) { static_cast<void>(refusals_.Refused(refusal.detail)); },
        [this](std::string_view line) { report_(model::events::kNetworkProxyFailed, line); }, proxy_seams);
    if (!built.ok()) return built.error();
    proxy_ = std::move(built->proxy);

    if (options_.apply_network) {
      if (Error err = ApplyNetwork(*built->policy); !err.ok())
        return Error::Wrap("required native network policy", err);
    }
    if (!options_.proxy_listen.empty()) {
      if (Error err = StartProxy(); !err.ok()) return Error::Wrap("network proxy", err);
    }
    // What a quarantine killed part-way left in the vault is settled before anything scans,
    // whether or not this agent quarantines.
    for (const Error& err : scan::RecoverQuarantine(client_)) report_.Failed(err);
    if (options_.on_access) StartRealtime();
    report_(model::events::kAgentStarted, "version=" + std::string(kVersion));
    if (seams_.on_started) seams_.on_started();
    TellStatus();
    return Error();
  }

  Error Loop() {
    const auto start = clock_.SteadyNow();
    Ticker scan_ticker(start, options_.scan_interval);
    Ticker update_ticker(start, options_.update_interval);
    Ticker heartbeat(start, kHeartbeatPeriod);
    // The subscription goes before the mailbox it wakes (declared after the run's state).
    const DoneSubscription wake_on_end = ctx_.OnDone([this] { box_.Wake(); });
    control_thread_ = std::thread([this] { Control(); });
    StartScan();

    Error result = Serve(scan_ticker, update_ticker, heartbeat);
    Stop();
    return result;
  }

 private:
  static void Join(std::thread& thread) {
    if (thread.joinable()) thread.join();
  }

  // Applies the native rules; once they are in force, what they accept before their drops
  // (the Linux rules: the server's port and DNS, whatever the set blocks) is recorded as
  // "network_policy"/"applied", so that the journal and the server show it.
  Error ApplyNetwork(const network::Policy& policy) {
    network::ApplyOptions options;
    options.server = client_.config().server;
    std::string told;
    options.note = [&told](std::string_view line) { told = line; };
    Error err = seams_.apply_network ? seams_.apply_network(ctx_, policy, options)
                                     : network::ApplyNative(ctx_, policy, options);
    if (err.ok() && !told.empty()) report_(model::events::kNetworkPolicyApplied, told);
    return err;
  }

  // Where real-time protection keeps its verdicts for engine's rules: the seam's store, or
  // the state directory's verdict cache, which the scans share. With a ClamAV daemon the
  // scans keep no verdicts (nothing tells which database a daemon answered from), and the
  // watcher keeps its own in memory.
  std::shared_ptr<realtime::VerdictStore> VerdictsFor(const engine::Engine& engine) const {
    if (options_.verdicts_for) return options_.verdicts_for(engine);
    if (!options_.scan.clamd.empty()) return nullptr;
    return std::make_shared<CachedVerdicts>(client_.dir(), engine);
  }

  // Real-time protection of the scan paths. It is no condition of the agent's start: where
  // it cannot run, the agent protects by schedule and the event says why.
  void StartRealtime() {
    auto definitions = scan::DefinitionsForScan(client_.definitions_store(), true);
    if (!definitions.ok()) return report_(model::events::kRealtimeUnavailable, definitions.error().text());
    realtime::Options options;
    for (const std::string& path : options_.scan.paths) {
      auto absolute = platform::AbsolutePath(path);
      if (!absolute.ok()) return report_(model::events::kRealtimeUnavailable, absolute.error().text());
      // The system names the files it reports by their physical path: a root given through
      // a link is watched where it leads.
      auto physical = platform::SystemFileSystem().PhysicalPath(*absolute);
      options.roots.push_back(physical.ok() ? *physical : *absolute);
    }
    auto state_dir = platform::AbsolutePath(client_.dir());
    if (!state_dir.ok()) return report_(model::events::kRealtimeUnavailable, state_dir.error().text());
    auto physical_state = platform::SystemFileSystem().PhysicalPath(*state_dir);
    options.state_dir = physical_state.ok() ? *physical_state : *state_dir;
    options.quarantine = options_.scan.quarantine;
    options.clamd = options_.scan.clamd;
    // What --exclude leaves out of scans it leaves out of real-time protection too.
    auto exclusions = platform::Exclusions::Parse(options_.scan.excludes);
    if (!exclusions.ok()) return report_(model::events::kRealtimeUnavailable, exclusions.error().text());
    if (!exclusions->empty()) {
      auto excluded = std::make_shared<const platform::Exclusions>(std::move(*exclusions));
      options.excluded = [excluded](std::string_view path) { return excluded->Excluded(path); };
    }
    std::shared_ptr<const engine::Engine> engine = std::move(definitions->engine);
    options.verdicts = VerdictsFor(*engine);
    if (seams_.exec_deadline > std::chrono::milliseconds(0)) options.exec_deadline = seams_.exec_deadline;
    realtime::Sinks sinks;
    sinks.detection = [this](const model::Event& event) { report_.Detection(event); };
    sinks.note = [this](const model::EventKind& kind, std::string_view detail) { report_(kind, detail); };
    auto watcher =
        realtime::Watcher::Start(std::move(options), std::move(engine), std::move(sinks), seams_.realtime);
    if (!watcher.ok()) return report_(model::events::kRealtimeUnavailable, watcher.error().text());
    watcher_ = std::move(*watcher);
    report_(model::events::kRealtimeStarted, realtime::StatusText(watcher_->counters()));
  }

  // Starts serving and waits until the listener is up or serving has ended already (a
  // port in use, an address that is not loopback): only a listening proxy counts as
  // started.
  Error StartProxy() {
    network::ServeOptions serve = seams_.serve;
    serve.on_listening = [this, told = seams_.serve.on_listening](const std::string& address) {
      if (told) told(address);
      {
        std::lock_guard lock(box_.mu);
        box_.listening = true;
      }
      box_.cv.notify_all();
    };
    proxy_thread_ = std::thread([this, serve = std::move(serve)] {
      box_.Post(&Mailbox::proxy, network::Serve(ctx_, options_.proxy_listen, *proxy_, serve));
    });
    std::unique_lock lock(box_.mu);
    box_.cv.wait(lock, [this] { return box_.listening || box_.proxy.has_value(); });
    if (!box_.listening && box_.proxy.has_value() && !box_.proxy->ok()) {
      Error err = *box_.proxy;
      box_.proxy.reset();
      return err;
    }
    return Error();
  }

  Error Serve(Ticker& scan_ticker, Ticker& update_ticker, Ticker& heartbeat) {
    for (;;) {
      std::unique_lock lock(box_.mu);
      const auto next = std::min({scan_ticker.next(), update_ticker.next(), heartbeat.next()});
      clock_.WaitUntil(lock, box_.cv, next,
                       [&] { return ctx_.Done() || box_.proxy.has_value() || box_.scan.has_value(); });
      if (ctx_.Done()) {
        lock.unlock();
        static_cast<void>(refusals_.CloseAll());
        report_(model::events::kAgentStopped, kStoppedDetail);
        return Error();
      }
      if (box_.proxy.has_value()) {
        Error outcome = std::exchange(box_.proxy, std::nullopt).value();
        if (!outcome.ok()) return Error::Wrap("network proxy", outcome);
        continue;  // an orderly end of serving; protection by the other means goes on
      }
      if (box_.scan.has_value()) {
        ScanResult result = std::exchange(box_.scan, std::nullopt).value();
        lock.unlock();
        scanning_ = false;
        Join(scan_thread_);
        ScanEnded(result);
        TellStatus();
        continue;
      }
      lock.unlock();
      const auto now = clock_.SteadyNow();
      if (scan_ticker.Due(now)) {
        StartScan();
      } else if (update_ticker.Due(now)) {
        Update();
        TellStatus();
      } else if (heartbeat.Due(now)) {
        Heartbeat();
        TellStatus();
      }
    }
  }

  // A scan tick while a scan runs is dropped, not queued.
  void StartScan() {
    if (scanning_) return;
    Join(scan_thread_);
    try {
      scan_thread_ = std::thread([this] {
        // A scheduled scan yields to the host: this thread walks and records at idle CPU
        // and I/O priority (refused, it goes on at normal priority), and at most
        // kScheduledScanWorkers files are scanned at once, each by one idle worker.
        (void)platform::EnterBackground();
        scan::ScanOptions scan = options_.scan;
        scan.background = true;
        scan.workers =
            std::min<size_t>(scan.workers == 0 ? kScheduledScanWorkers : scan.workers, kScheduledScanWorkers);
        ScanResult result;
        result.error = scan::Scan(ctx_, client_, scan, result.summary);
        box_.Post(&Mailbox::scan, std::move(result));
      });
      scanning_ = true;
    } catch (const std::system_error& e) {
      report_(model::events::kScanFailed, std::string("cannot start a scan worker: ") + e.what());
    }
  }

  // A scan's end: "scan"/"failed" for a failed run or one that counted file errors.
  void ScanEnded(const ScanResult& result) {
    const scan::ScanSummary& summary = result.summary;
    status_.last_scan = ProtectionStatus::Scan{clock_.Now(), summary.files, summary.detections,
                                               summary.errors, result.error.ok() ? "" : result.error.text()};
    if (!result.error.ok()) {
      report_(model::events::kScanFailed, result.error.text());
    } else if (summary.errors > 0) {
      report_(model::events::kScanFailed,
              "scan completed with " + std::to_string(summary.errors) + " errors");
    }
  }

  void Update() {
    const Time at = clock_.Now();
    const auto failed = [&](const model::EventKind& kind, const Error& err) {
      status_.last_update = ProtectionStatus::Update{at, err.text()};
      report_(kind, err.text());
    };
    auto definitions = client_.Update(ctx_);
    if (!definitions.ok()) return failed(model::events::kUpdateFailed, definitions.error());
    auto policy = network::Policy::New(*definitions);
    if (!policy.ok()) return failed(model::events::kNetworkPolicyInvalid, policy.error());
    auto shared = std::make_shared<const network::Policy>(std::move(*policy));
    if (options_.apply_network) {
      if (Error err = ApplyNetwork(*shared); !err.ok())
        return failed(model::events::kNetworkPolicyApplyFailed, err);
    }
    proxy_->SetPolicy(std::move(shared));
    if (watcher_ != nullptr) {
      // Verdicts of the old definitions go with them.
      auto loaded = scan::DefinitionsForScan(client_.definitions_store(), true);
      if (loaded.ok()) {
        std::shared_ptr<const engine::Engine> engine = std::move(loaded->engine);
        auto verdicts = VerdictsFor(*engine);
        watcher_->SetEngine(std::move(engine), std::move(verdicts));
      } else {
        report_(model::events::kRealtimeStale, loaded.error().text());
      }
    }
    status_.last_update = ProtectionStatus::Update{at, ""};
    status_.definitions = ProtectionStatus::Definitions{definitions->sequence, definitions->expires};
    report_(model::events::kUpdateApplied, "sequence=" + std::to_string(definitions->sequence));
  }

  // Sends the status line when it changed since it was last told.
  void TellStatus() {
    if (!seams_.on_status) return;
    // Real-time protection's counts as of now, when it was asked for.
    status_.more.clear();
    if (options_.on_access) {
      status_.more.push_back(
          realtime::StatusText(watcher_ != nullptr ? watcher_->counters() : realtime::Counters{}));
    }
    std::string line = StatusLine(status_, clock_.Now());
    if (line == told_status_) return;
    told_status_ = line;
    seams_.on_status(line);
  }

  void Heartbeat() {
    if (options_.require_signed_binary) {
      Error err = client_.VerifySelf(executable_);
      status_.integrity_failure = err.text();
      if (!err.ok()) report_(model::events::kTamperBinaryModified, err.text());
    }
    // The counts of refusals go out with the same upload; a flood that has stopped is
    // counted within a minute.
    static_cast<void>(refusals_.CloseEnded());
    client::FlushReport flushed;
    Error flush = client_.Flush(ctx_, &flushed);
    for (const std::string& note : flushed.set_aside) report_(model::events::kTelemetrySetAside, note);
    status_.upload_failure = flush.text();
    if (!flush.ok()) report_(model::events::kTelemetryRetry, flush.text());
    model::Definitions definitions;
    if (client_.Definitions(true, definitions).ok() && definitions.expires <= client_.Now()) {
      report_(model::events::kDefinitionsExpired, model::events::kDefinitionsExpired.detail);
    }
  }

  // The control worker: polls for a staged maintenance request until the run ends, and
  // ends the run once one is authorised.
  void Control() {
    const DoneSubscription wake_on_end = ctx_.OnDone([this] {
      { std::lock_guard lock(control_mu_); }
      control_cv_.notify_all();
    });
    const auto ended = [this] {
      std::unique_lock lock(control_mu_);
      const auto until =
          clock_.SteadyNow() + std::chrono::duration_cast<SteadyClock::duration>(kControlPeriod);
      return clock_.WaitUntil(lock, control_cv_, until, [this] { return ctx_.Done(); });
    };
    while (!ended()) {
      auto action = client_.ProcessMaintenance();
      if (!action.ok()) {
        // Not-found only as the poll's own file operations return it: nothing staged, or
        // another taker came first. A refusal that wraps a missing path is no idle poll.
        if (!action.error().IsNotFound())
          report_(model::events::kTamperMaintenanceDenied, action.error().text());
        continue;
      }
      report_(model::events::kMaintenanceAuthorized, *action);
      cancel_();
      return;
    }
  }

  // A running scan is cancelled and waited for, then the control worker and the proxy.
  void Stop() {
    // Programs waiting for a verdict run at once: nothing is held past the agent's end.
    if (watcher_ != nullptr) watcher_->Stop();
    if (scanning_) {
      cancel_();
      std::unique_lock lock(box_.mu);
      box_.cv.wait(lock, [this] { return box_.scan.has_value(); });
      box_.scan.reset();
      scanning_ = false;
    }
    Join(scan_thread_);
    cancel_();
    Join(control_thread_);
    // Serving ends with the context and returns within its grace period; the proxy it
    // uses must not go before it.
    Join(proxy_thread_);
    // What the last requests before the end were refused: nothing counted is dropped.
    static_cast<void>(refusals_.CloseAll());
  }

  client::Client& client_;
  const AgentOptions& options_;
  const AgentSeams& seams_;
  const Clock& clock_;
  Reporter report_;
  // Real-time protection, when on; its sinks use report_, so it goes first.
  std::unique_ptr<realtime::Watcher> watcher_;
  // The proxy's refusals, counted per window before they reach report_; called from the
  // proxy's workers and the main loop (its own lock).
  state::RefusalDigest refusals_;
  Context ctx_;         // the agent context: every worker and call of the run uses it
  CancelScope cancel_;  // ends ctx_
  std::string executable_;
  std::unique_ptr<network::Proxy> proxy_;
  Mailbox box_;
  // The control worker's wait between polls; nothing is guarded by control_mu_, it only
  // orders the wake-ups of the context's end and of clock_.
  std::mutex control_mu_;
  std::condition_variable control_cv_;
  // Let clock_ wake the waits on box_ and control_cv_ (a clock that a test moves); they go
  // before what they watch.
  const ClockWatch box_watch_ = clock_.Watch(box_.mu, box_.cv);
  const ClockWatch control_watch_ = clock_.Watch(control_mu_, control_cv_);
  bool scanning_ = false;    // a scan worker runs; the main loop's alone
  ProtectionStatus status_;  // what the status line says; the calling thread's alone
  std::string told_status_;  // the line last told; the calling thread's alone
  std::thread proxy_thread_;
  std::thread control_thread_;
  std::thread scan_thread_;
};

}  // namespace

std::string LogLine(const Time& time, std::string_view kind, std::string_view action,
                    std::string_view detail) {
  auto stamp = FormatRFC3339(Time::FromUnix(time.unix_seconds(), 0, 0));
  std::string line = stamp.ok() ? *stamp : std::string("0000-00-00T00:00:00Z");
  line += ' ';
  line += json::EscapeControls(kind);
  line += ' ';
  line += json::EscapeControls(action);
  line += ": ";
  line += json::EscapeControls(detail);
  line += '\n';
  return line;
}

Error Run(const Context& ctx, client::Client& client, const AgentOptions& options, const AgentSeams& seams) {
  if (options.scan_interval < 1min || options.update_interval < 1min) {
    return Error::Message("agent intervals must be at least one minute");
  }
  if (options.scan.paths.empty()) return Error::Message("agent requires explicit scan paths");
  AgentRun run(ctx, client, options, seams);
  if (Error err = run.Start(); !err.ok()) {
    // A service has nowhere to show its error: the journal keeps it.
    run.Report(model::events::kAgentStartFailed, err.text());
    return err;
  }
  return run.Loop();
}

}  // namespace kesto::agent
