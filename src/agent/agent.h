#pragma once
// The agent: the long-running form of the system. Once started it keeps the machine
// protected until its context ends or an authorised maintenance request stops it: it
// updates the definitions on a schedule and hands the new policy to the filtering proxy,
// scans the configured paths on a schedule (one scan at a time), serves the proxy,
// optionally keeps native deny rules in step, uploads events and re-verifies its own
// executable every minute, and polls every two seconds for a staged maintenance request.
// Everything notable is written as one log line and recorded as one event.
//
// Threads of one run, all owned and joined by Run: the calling thread (the main loop:
// updates, uploads, heartbeats), the control worker (maintenance polls), at most one scan
// worker, and the proxy's serving thread with its own workers.

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "client/client.h"
#include "model/events.h"
#include "network/policy/policy.h"
#include "network/proxy/serve.h"
#include "network/rules/apply.h"
#include "realtime/realtime.h"
#include "scan/scan.h"

namespace kesto::agent {

struct AgentOptions {
  scan::ScanOptions scan;  // every scan's paths, quarantine switch, daemon and record output
  std::chrono::nanoseconds scan_interval = std::chrono::minutes(15);  // at least one minute
  std::chrono::nanoseconds update_interval = std::chrono::hours(1);   // at least one minute
  std::string proxy_listen = "127.0.0.1:18097";                       // empty: no proxy served
  bool apply_network = false;          // keep native deny rules in step with the policy
  bool require_signed_binary = false;  // refuse to start, and report tampering, on a mismatch
  std::ostream* log = nullptr;         // where log lines go; nullptr: discarded
  // Real-time protection of the scan paths for as long as the agent runs: written files
  // scanned, detected programs refused where the platform lets them wait.
  bool on_access = false;
  // A store of program verdicts for an engine's rules, asked for at start and after every
  // update; empty: the state directory's verdict cache (in memory with a ClamAV daemon);
  // a null store: the watcher remembers in memory.
  std::function<std::shared_ptr<realtime::VerdictStore>(const engine::Engine& engine)> verdicts_for;
};

// The agent's own periods.
inline constexpr std::chrono::nanoseconds kHeartbeatPeriod = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kControlPeriod = std::chrono::seconds(2);
// The start-up update gives up after this long; start-up goes on with the cache.
inline constexpr std::chrono::nanoseconds kStartupUpdateDeadline = std::chrono::seconds(10);

// What a run takes from its surroundings. The defaults are the product's; tests and the
// service host substitute what they need.
struct AgentSeams {
  // The running executable's path; empty: the platform's.
  std::function<Result<std::string>()> executable_path;
  // Applies the native deny rules of a policy with the agent's options (its server, the
  // note that says what the rules let through); empty: the platform's firewall.
  std::function<Error(const Context& ctx, const network::Policy& policy,
                      const network::ApplyOptions& options)>
      apply_network;
  // What the timers, the control worker's poll, the start-up deadline and the log lines'
  // stamps read; nullptr: SystemClock(). REQUIRES: outlives the run.
  const Clock* clock = nullptr;
  // How the proxy is served; on_listening, when set, is told the bound address before the
  // agent counts as started.
  network::ServeOptions serve;
  // Lets the proxy reach destinations that are not globally reachable (loopback tests);
  // handed to the proxy as its test seam (network/proxy/seams.h).
  bool allow_private = false;
  // Told once "agent"/"started" has been recorded, on the calling thread.
  std::function<void()> on_started;
  // Told the status line (StatusLine of status.h) from then on after every outcome (a
  // scan's end, an update, a heartbeat) whenever it changed, on the calling thread.
  std::function<void(const std::string& line)> on_status;
  // Real-time protection's system calls and judge hooks, and its execution deadline
  // (zero: the watcher's default).
  realtime::Seams realtime;
  std::chrono::milliseconds exec_deadline{0};
};

// "agent"/"stopped": the detail recorded when the agent's context ends.
inline constexpr std::string_view kStoppedDetail = model::events::kAgentStopped.detail;

// Runs the agent for client until ctx ends (no error) or an authorised maintenance
// request stops it (no error). Errors: the option checks ("agent intervals must be at
// least one minute", "agent requires explicit scan paths") before anything starts; a
// start-up failure (the executable's path, "agent integrity: %w", the cached definitions,
// the policy, "required native network policy: %w", "network proxy: %w" when the proxy
// cannot listen), recorded as "agent"/"start_failed" as well; "network proxy: %w" when the
// proxy fails while serving. "agent"/"started" is recorded only once the proxy listens.
Error Run(const Context& ctx, client::Client& client, const AgentOptions& options,
          const AgentSeams& seams = {});

// The reporter's log line for an event: the time in UTC with whole seconds, kind, action
// and detail ("2025-01-31T08:00:00Z agent started: version=0.1.1\n"), with control
// characters escaped (json::EscapeControls), so that the line is always exactly one line.
std::string LogLine(const Time& time, std::string_view kind, std::string_view action,
                    std::string_view detail);

}  // namespace kesto::agent
