#include "agent/agent.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/time.h"
#include "base/version.h"
#include "network/apply.h"
#include "platform/executable.h"
#include "platform/scheduling.h"

namespace kesto::agent {

namespace {

// Files a scheduled scan scans at once.
constexpr size_t kScheduledScanWorkers = 2;

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Details are cut to this many bytes, at a character boundary, in the log line and the
// event alike.
constexpr size_t kDetailBytes = 2048;

// Writes one log line and records its event as one unit. Called from the main loop, the
// control worker and the proxy's workers at once.
class Reporter {
 public:
  Reporter(client::Client& client, std::ostream* log) : client_(client), log_(log) {}

  void operator()(std::string_view kind, std::string_view action, std::string_view detail) {
    const std::string cut = client::CutField(detail, kDetailBytes);
    std::lock_guard lock(mu_);
    if (log_ != nullptr) {
      *log_ << LogLine(client_.Now(), kind, action, cut);
      log_->flush();
    }
    model::Event event;
    event.type = std::string(kind);
    event.action = std::string(action);
    event.detail = cut;
    if (Error err = client_.Event(event); !err.ok() && log_ != nullptr) {
      *log_ << "event persistence failed: " << err.text() << '\n';
      log_->flush();
    }
  }

 private:
  client::Client& client_;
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

// Outcomes that workers hand to the main loop, each a place for one, and the wake-up
// that the main loop waits for.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> proxy;  // guarded by mu: how serving ended
  std::optional<Error> scan;   // guarded by mu: how the scan worker's scan ended
  bool listening = false;      // guarded by mu: the proxy's listener is up

  void Post(std::optional<Error> Mailbox::*slot, Error outcome) {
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
      : client_(client), options_(options), seams_(seams), report_(client, options.log) {
    auto [ctx, cancel] = parent.WithCancel();
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  // Every worker is joined before the run's state goes.
  ~AgentRun() {
    cancel_();
    Join(scan_thread_);
    Join(control_thread_);
    Join(proxy_thread_);
  }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // For what happens outside the loop (a failed start).
  void Report(std::string_view kind, std::string_view action, std::string_view detail) {
    report_(kind, action, detail);
  }

  Error Start() {
    auto executable = seams_.executable_path ? seams_.executable_path() : platform::ExecutablePath();
    if (!executable.ok()) return executable.error();
    executable_ = std::move(*executable);
    if (options_.require_signed_binary) {
      if (Error err = client_.VerifySelf(executable_); !err.ok()) return Error::Wrap("agent integrity", err);
    }

    {
      auto [update_ctx, stop_update] = ctx_.WithTimeout(seams_.startup_update);
      if (auto updated = client_.Update(update_ctx); !updated.ok())
        report_("update", "failed", updated.error().text());
    }

    model::Definitions definitions;
    if (Error err = client_.Definitions(true, definitions); !err.ok()) return err;
    auto policy = network::Policy::New(definitions);
    if (!policy.ok()) return policy.error();
    auto shared = std::make_shared<const network::Policy>(std::move(*policy));
    network::ProxyOptions proxy_options;
    proxy_options.allow_private = seams_.allow_private;
    proxy_options.on_block = [this](std::string_view host, std::string_view reason) {
      report_("network_block", "blocked", std::string(host) + ": " + std::string(reason));
    };
    proxy_options.log = [this](std::string_view line) { report_("network_proxy", "failed", line); };
    proxy_ = std::make_unique<network::Proxy>(shared, std::move(proxy_options));

    if (options_.apply_network) {
      if (Error err = ApplyNetwork(*shared); !err.ok())
        return Error::Wrap("required native network policy", err);
    }
    if (!options_.proxy_listen.empty()) {
      if (Error err = StartProxy(); !err.ok()) return Error::Wrap("network proxy", err);
    }
    report_("agent", "started", "version=" + std::string(kVersion));
    if (seams_.on_started) seams_.on_started();
    return Error();
  }

  Error Loop() {
    const auto start = SteadyClock::now();
    Ticker scan_ticker(start, seams_.scan_period > 0ns ? seams_.scan_period : options_.scan_interval);
    Ticker update_ticker(start, seams_.update_period > 0ns ? seams_.update_period : options_.update_interval);
    Ticker heartbeat(start, seams_.heartbeat_period);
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

  Error ApplyNetwork(const network::Policy& policy) {
    if (seams_.apply_network) return seams_.apply_network(ctx_, policy);
    return network::ApplyNative(ctx_, policy);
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
      box_.cv.wait_until(lock, next, [&] {
        return ctx_.Done() || box_.proxy.has_value() || box_.scan.has_value() || SteadyClock::now() >= next;
      });
      if (ctx_.Done()) {
        lock.unlock();
        report_("agent", "stopped", kStoppedDetail);
        return Error();
      }
      if (box_.proxy.has_value()) {
        Error outcome = std::exchange(box_.proxy, std::nullopt).value();
        if (!outcome.ok()) return Error::Wrap("network proxy", outcome);
        continue;  // an orderly end of serving; protection by the other means goes on
      }
      if (box_.scan.has_value()) {
        Error outcome = std::exchange(box_.scan, std::nullopt).value();
        lock.unlock();
        scanning_ = false;
        Join(scan_thread_);
        if (!outcome.ok()) report_("scan", "failed", outcome.text());
        continue;
      }
      lock.unlock();
      const auto now = SteadyClock::now();
      if (scan_ticker.Due(now)) {
        StartScan();
      } else if (update_ticker.Due(now)) {
        Update();
      } else if (heartbeat.Due(now)) {
        Heartbeat();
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
        scan::ScanSummary summary;
        Error outcome = scan::Scan(ctx_, client_, scan, summary);
        if (outcome.ok() && summary.errors > 0) {
          outcome = Error::Message("scan completed with " + std::to_string(summary.errors) + " errors");
        }
        box_.Post(&Mailbox::scan, std::move(outcome));
      });
      scanning_ = true;
    } catch (const std::system_error& e) {
      report_("scan", "failed", std::string("cannot start a scan worker: ") + e.what());
    }
  }

  void Update() {
    auto definitions = client_.Update(ctx_);
    if (!definitions.ok()) return report_("update", "failed", definitions.error().text());
    auto policy = network::Policy::New(*definitions);
    if (!policy.ok()) return report_("network_policy", "invalid", policy.error().text());
    auto shared = std::make_shared<const network::Policy>(std::move(*policy));
    if (options_.apply_network) {
      if (Error err = ApplyNetwork(*shared); !err.ok())
        return report_("network_policy", "apply_failed", err.text());
    }
    proxy_->SetPolicy(std::move(shared));
    report_("update", "applied", "sequence=" + std::to_string(definitions->sequence));
  }

  void Heartbeat() {
    if (options_.require_signed_binary) {
      if (Error err = client_.VerifySelf(executable_); !err.ok())
        report_("tamper", "binary_modified", err.text());
    }
    if (Error err = client_.Flush(ctx_); !err.ok()) report_("telemetry", "retry", err.text());
    model::Definitions definitions;
    if (client_.Definitions(true, definitions).ok() && definitions.expires <= client_.Now()) {
      report_("definitions", "expired", "cached protection continues; update required");
    }
  }

  // The control worker: polls for a staged maintenance request until the run ends, and
  // ends the run once one is authorised.
  void Control() {
    while (!ctx_.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(seams_.control_period))) {
      auto action = client_.ProcessMaintenance();
      if (!action.ok()) {
        if (!action.error().IsNotFound()) report_("tamper", "maintenance_denied", action.error().text());
        continue;
      }
      report_("maintenance", "authorized", *action);
      cancel_();
      return;
    }
  }

  // A running scan is cancelled and waited for, then the control worker and the proxy.
  void Stop() {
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
  }

  client::Client& client_;
  const AgentOptions& options_;
  const AgentSeams& seams_;
  Reporter report_;
  Context ctx_;         // the agent context: every worker and call of the run uses it
  CancelScope cancel_;  // ends ctx_
  std::string executable_;
  std::unique_ptr<network::Proxy> proxy_;
  Mailbox box_;
  bool scanning_ = false;  // a scan worker runs; the main loop's alone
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
  line += kind;
  line += ' ';
  line += action;
  line += ": ";
  line += detail;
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
    run.Report("agent", "start_failed", err.text());
    return err;
  }
  return run.Loop();
}

}  // namespace kesto::agent
