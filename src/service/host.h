#pragma once
// The service host: runs the agent as the system service "Kesto" under the platform's
// service manager (the Service Control Manager on Windows, systemd on Linux). It reports
// the service's states and turns the manager's controls into the agent's lifetime. The
// service cannot be stopped through the manager: the stop control is refused, and only a
// system shutdown, a consumed maintenance permit or a failure of the agent ends it.
//
// The host speaks to the manager through ServiceManager, so its status sequence and
// control table are the same on every platform and testable with a fake manager.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace kesto::service {

inline constexpr std::string_view kServiceName = "Kesto";

// The manager's service states, controls, accepted-control bits and answers (the Windows
// values, which the other platforms' bindings translate).
enum State : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
enum Control : uint32_t { kControlStop = 1, kControlInterrogate = 4, kControlShutdown = 5 };
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kErrorCannotAcceptControl = 1061;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
// How long a pending state may last before the manager gives up on the service.
inline constexpr uint32_t kWaitHintMillis = 30000;

// The reported status, in the manager's own layout and order.
struct ServiceStatus {
  uint32_t service_type = 0x10;  // a service in a process of its own
  uint32_t current_state = kStartPending;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = kWaitHintMillis;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The three calls a service makes of its manager.
class ServiceManager {
 public:
  using StatusHandle = uintptr_t;  // 0: none
  using ServiceMain = std::function<void()>;
  using ControlHandler = std::function<uint32_t(uint32_t control)>;

  virtual ~ServiceManager() = default;

  // Connects the process to the manager and runs main on a thread of the manager's; blocks
  // until the service has stopped (it may return as soon as STOPPED is reported). Fails
  // at once when the process was not started by the manager.
  virtual Error Dispatch(std::string_view name, ServiceMain main) = 0;
  // From the service main: registers handler for the service's controls.
  virtual Result<StatusHandle> RegisterHandler(std::string_view name, ControlHandler handler) = 0;
  // Reports status; the manager's answer is not examined.
  virtual void SetStatus(StatusHandle handle, const ServiceStatus& status) = 0;
  // The agent has recorded its start; where the manager waits for readiness (systemd),
  // this is it. The Windows manager has no such notion: RUNNING is reported before.
  virtual void AgentStarted(StatusHandle handle) { static_cast<void>(handle); }
  // What the agent's protection rests on now, one short line (agent/status.h); where the
  // manager shows a service's own words (systemd's STATUS=), this is them. The Windows
  // manager has no such field.
  virtual void AgentStatus(StatusHandle handle, std::string_view line) {
    static_cast<void>(handle);
    static_cast<void>(line);
  }
};

// What a host run ends with: the process's exit code and the error to print.
struct HostOutcome {
  int code = 0;
  Error error;
};

// What the agent tells the host, from the agent's calling thread: that it has recorded its
// start, and its status line after every outcome. The host passes both on to the manager
// under its status lock.
struct AgentHooks {
  std::function<void()> started;
  std::function<void(std::string_view line)> status;
};

// Runs the agent. It gets the service's own context (cancelled on system shutdown) and the
// hooks to call.
using RunAgent = std::function<Error(const Context& ctx, const AgentHooks& hooks)>;

// Dispatches the service under manager and runs the agent in its service main. Exit code 0
// after the agent returned without error; 2 with "SCM service start failed (use 'agent'
// for interactive mode): %w" when the dispatcher fails, with the agent's or the handler
// registration's error, or with "SCM dispatcher exited without a service result".
HostOutcome RunService(ServiceManager& manager, const RunAgent& run_agent);

}  // namespace kesto::service
