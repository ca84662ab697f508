#pragma once
// The vocabulary of events: every type and action the system records, the level the
// journal gives the type, and how the detail reads. Recording components name a kind from
// here instead of spelling its texts, so that the journal's levels, the system journal's
// priorities, setup's readiness check and the recorders cannot drift apart; a new kind of
// event is added here first.

#include <string>
#include <string_view>
#include <utility>

#include "model/records.h"

namespace kesto::model {

// One kind of event. Every kind of one type has the same level.
struct EventKind {
  std::string_view type;
  std::string_view action;
  std::string_view level;   // "error", "warning" or "info"
  std::string_view detail;  // how the detail reads; <...> stands for a value, | between forms
};

namespace events {

inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kInfo = "info";

// The scan run's.
inline constexpr EventKind kDetectionReported{"detection", "reported", kError, ""};
inline constexpr EventKind kDetectionQuarantined{"detection", "quarantined", kError, "<quarantine item id>"};
inline constexpr EventKind kDetectionQuarantineFailed{"detection", "quarantine_failed", kError, "<error>"};
inline constexpr EventKind kScanFinished{
    "scan_finished", "completed", kInfo,
    "files=<n> detections=<n> errors=<n> skipped=<n> expired_definitions=<true|false>"};
// What a quarantine killed part-way left, settled before the agent's first scan.
inline constexpr EventKind kQuarantineRecovered{"quarantine", "recovered", kInfo, "<quarantine item id>"};
inline constexpr EventKind kQuarantineRecoveryFailed{"quarantine", "recovery_failed", kInfo, "<error>"};

// The agent's.
inline constexpr EventKind kScanFailed{
    "scan", "failed", kInfo, "<error> | scan completed with <n> errors | cannot start a scan worker: <why>"};
inline constexpr EventKind kUpdateApplied{"update", "applied", kInfo, "sequence=<n>"};
inline constexpr EventKind kUpdateFailed{"update", "failed", kInfo, "<error>"};
inline constexpr EventKind kDefinitionsExpired{"definitions", "expired", kInfo,
                                               "cached protection continues; update required"};
inline constexpr EventKind kNetworkPolicyInvalid{"network_policy", "invalid", kInfo, "<error>"};
inline constexpr EventKind kNetworkPolicyApplyFailed{"network_policy", "apply_failed", kInfo, "<error>"};
inline constexpr EventKind kNetworkPolicyApplied{"network_policy", "applied", kInfo,
                                                 "<what the native rules accept before their drops>"};
inline constexpr EventKind kNetworkProxyFailed{"network_proxy", "failed", kInfo,
                                               "<the proxy server's log line>"};
inline constexpr EventKind kAgentStarted{"agent", "started", kInfo, "version=<version>"};
inline constexpr EventKind kAgentStopped{"agent", "stopped", kInfo, "OS/service shutdown requested"};
inline constexpr EventKind kAgentStartFailed{"agent", "start_failed", kInfo, "<error>"};
inline constexpr EventKind kTamperBinaryModified{"tamper", "binary_modified", kError, "<error>"};
inline constexpr EventKind kTamperMaintenanceDenied{"tamper", "maintenance_denied", kError, "<error>"};
inline constexpr EventKind kMaintenanceAuthorized{"maintenance", "authorized", kInfo,
                                                  "<the permit's action>"};
inline constexpr EventKind kTelemetryRetry{"telemetry", "retry", kInfo, "<error>"};
inline constexpr EventKind kTelemetrySetAside{
    "telemetry", "set_aside", kInfo,
    "pending/<name> moved to events-set-aside: <why> | pending/<name> removed, events-set-aside is full: "
    "<why> | "
    "pending/<name> removed, events-set-aside holds that name already: <why>"};

// Real-time protection's, by the agent: a program refused for its detection, and what the
// watcher tells beside its detections.
inline constexpr EventKind kDetectionBlocked{"detection", "blocked", kError, ""};
inline constexpr EventKind kRealtimeStarted{"realtime", "started", kInfo, "<the watcher's counts>"};
inline constexpr EventKind kRealtimeUnavailable{"realtime", "unavailable", kInfo, "<error>"};
inline constexpr EventKind kRealtimeStale{"realtime", "stale", kInfo, "<error>"};
inline constexpr EventKind kRealtimeAllowed{"realtime", "allowed", kInfo,
                                            "<path>: <why>; the program was allowed to run | <path>: ..."};
inline constexpr EventKind kRealtimeRootUnwatched{"realtime", "root_unwatched", kInfo, "<root>: <error>"};
inline constexpr EventKind kRealtimeLimited{"realtime", "limited", kInfo, "<what the platform cannot do>"};
inline constexpr EventKind kRealtimeClamdFailed{"realtime", "clamd_failed", kInfo, "<path>: <error>"};
inline constexpr EventKind kRealtimeDropped{"realtime", "dropped", kInfo,
                                            "<n> written files left unscanned since start (...)"};
inline constexpr EventKind kRealtimeEventsLost{"realtime", "events_lost", kInfo,
                                               "<n> events not recorded (too many at once)"};
// A written file that could not be scanned; beyond the first few within a window, counted.
inline constexpr EventKind kRealtimeScanFailed{
    "realtime", "scan_failed", kInfo,
    "<path>: <error> | <n> more within <window>: written files that could not be scanned"};

// The proxy's refusals, by the agent and the proxy command; "repeated" counts those of a
// window that were not recorded one by one.
inline constexpr EventKind kNetworkBlocked{"network_block", "blocked", kWarning, "<host>: <reason>"};
inline constexpr EventKind kNetworkRepeated{
    "network_block", "repeated", kWarning,
    "<n> more within <window>: <host>: <reason> | <n> more within <window>: other destinations"};

}  // namespace events

inline constexpr EventKind kEventKinds[] = {
    events::kDetectionReported,
    events::kDetectionQuarantined,
    events::kDetectionQuarantineFailed,
    events::kScanFinished,
    events::kQuarantineRecovered,
    events::kQuarantineRecoveryFailed,
    events::kScanFailed,
    events::kUpdateApplied,
    events::kUpdateFailed,
    events::kDefinitionsExpired,
    events::kNetworkPolicyInvalid,
    events::kNetworkPolicyApplyFailed,
    events::kNetworkPolicyApplied,
    events::kNetworkProxyFailed,
    events::kAgentStarted,
    events::kAgentStopped,
    events::kAgentStartFailed,
    events::kTamperBinaryModified,
    events::kTamperMaintenanceDenied,
    events::kMaintenanceAuthorized,
    events::kTelemetryRetry,
    events::kTelemetrySetAside,
    events::kDetectionBlocked,
    events::kRealtimeStarted,
    events::kRealtimeUnavailable,
    events::kRealtimeStale,
    events::kRealtimeAllowed,
    events::kRealtimeRootUnwatched,
    events::kRealtimeLimited,
    events::kRealtimeClamdFailed,
    events::kRealtimeDropped,
    events::kRealtimeEventsLost,
    events::kRealtimeScanFailed,
    events::kNetworkBlocked,
    events::kNetworkRepeated,
};

// The level of an event of this type: that of its kinds, compared exactly ("Detection" is
// not "detection"); "info" for a type outside the vocabulary.
constexpr std::string_view LevelOf(std::string_view type) {
  for (const EventKind& kind : kEventKinds) {
    if (kind.type == type) return kind.level;
  }
  return events::kInfo;
}

// An event of this kind with this detail; the journal fills in the rest.
inline Event EventOf(const EventKind& kind, std::string detail = {}) {
  Event event;
  event.type = std::string(kind.type);
  event.action = std::string(kind.action);
  event.detail = std::move(detail);
  return event;
}

// Whether event is of this kind.
inline bool Is(const Event& event, const EventKind& kind) {
  return event.type == kind.type && event.action == kind.action;
}

}  // namespace kesto::model
