#include "service/host.h"

#include <optional>

namespace kesto::service {
namespace {

// The host's side of one service run: the status it reports, the control handler and the
// service main. The status and the handle are read and written only under mu_, and every
// report to the manager is made while holding it, so reports from the service main and
// from the handler never interleave.
class Host {
 public:
  explicit Host(ServiceManager& manager, const RunAgent& run_agent)
      : manager_(manager), run_agent_(run_agent) {
    auto [ctx, cancel] = Context().WithCancel();
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  void Report(uint32_t state, uint32_t accepted, uint32_t code) {
    std::lock_guard lock(mu_);
    status_.current_state = state;
    status_.controls_accepted = accepted;
    status_.win32_exit_code = code;
    if (state == kStartPending || state == kStopPending) {
      ++status_.check_point;
      status_.wait_hint = kWaitHintMillis;
    } else {
      status_.check_point = 0;
      status_.wait_hint = 0;
    }
    if (handle_ != 0) manager_.SetStatus(handle_, status_);
  }

  uint32_t OnControl(uint32_t control) {
    switch (control) {
      case kControlStop:
        // Protection is not stopped on request; only a maintenance permit ends it.
        return kErrorCannotAcceptControl;
      case kControlInterrogate: {
        std::lock_guard lock(mu_);
        if (handle_ != 0) manager_.SetStatus(handle_, status_);
        return 0;
      }
      case kControlShutdown:
        Report(kStopPending, 0, 0);
        cancel_();
        return 0;
      default:
        return kErrorCallNotImplemented;
    }
  }

  void Main() {
    auto handle =
        manager_.RegisterHandler(kServiceName, [this](uint32_t control) { return OnControl(control); });
    if (!handle.ok()) {
      Post(Error::Wrap("RegisterServiceCtrlHandlerEx", handle.error()));
      return;
    }
    {
      std::lock_guard lock(mu_);
      handle_ = *handle;
    }
    Report(kStartPending, 0, 0);
    Report(kRunning, kAcceptShutdown, 0);
    const StatusHandle started_handle = *handle;
    AgentHooks hooks;
    hooks.started = [this, started_handle] {
      std::lock_guard lock(mu_);
      manager_.AgentStarted(started_handle);
    };
    hooks.status = [this, started_handle](std::string_view line) {
      std::lock_guard lock(mu_);
      manager_.AgentStatus(started_handle, line);
    };
    Error result = run_agent_(ctx_, hooks);
    const uint32_t code = result.ok() ? 0 : 1;
    // The result is posted before STOPPED is reported: the manager may end the dispatch
    // as soon as it sees STOPPED, and the host must then find the result in place.
    Post(std::move(result));
    Report(kStopped, 0, code);
  }

  HostOutcome Finish(Error dispatched) {
    cancel_();
    if (!dispatched.ok()) {
      return {2, Error::Wrap("SCM service start failed (use 'agent' for interactive mode)", dispatched)};
    }
    std::lock_guard lock(mu_);
    if (!result_.has_value()) return {2, Error::Message("SCM dispatcher exited without a service result")};
    return {result_->ok() ? 0 : 2, *result_};
  }

 private:
  using StatusHandle = ServiceManager::StatusHandle;

  // The one-slot result: written once, by the service main.
  void Post(Error result) {
    std::lock_guard lock(mu_);
    if (!result_.has_value()) result_ = std::move(result);
  }

  ServiceManager& manager_;
  const RunAgent& run_agent_;
  Context ctx_;         // the service's own context, not the console's
  CancelScope cancel_;  // ends ctx_: system shutdown, or the host's return
  std::mutex mu_;
  ServiceStatus status_;         // guarded by mu_
  StatusHandle handle_ = 0;      // guarded by mu_
  std::optional<Error> result_;  // guarded by mu_
};

}  // namespace

HostOutcome RunService(ServiceManager& manager, const RunAgent& run_agent) {
  Host host(manager, run_agent);
  Error dispatched = manager.Dispatch(kServiceName, [&host] { host.Main(); });
  return host.Finish(std::move(dispatched));
}

}  // namespace kesto::service
