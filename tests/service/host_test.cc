// The service host against an in-process manager that behaves as the Service Control
// Manager does: it runs the service main on a thread of its own, sends controls on the
// dispatcher's thread, and its dispatcher returns as soon as STOPPED is reported.

#include "service/host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesto::service {
namespace {

class FakeManager final : public ServiceManager {
 public:
  Error dispatch_error;  // set before use: the dispatcher fails at once
  Error register_error;  // set before use: handler registration fails
  bool run_main = true;  // false: the dispatcher returns without running the main

  ~FakeManager() override {
    if (main_thread_.joinable()) main_thread_.join();
  }

  Error Dispatch(std::string_view name, ServiceMain main) override {
    EXPECT_EQ(name, "Kesto");
    if (!dispatch_error.ok()) return dispatch_error;
    if (!run_main) return Error();
    main_thread_ = std::thread([this, main = std::move(main)] {
      main();
      std::lock_guard lock(mu_);
      main_returned_ = true;
      cv_.notify_all();
    });
    // Controls arrive on this thread until the service has stopped.
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || main_returned_ || !controls_.empty(); });
      if (stopped_ || main_returned_) return Error();
      const uint32_t control = controls_.front();
      controls_.erase(controls_.begin());
      lock.unlock();
      const uint32_t answer = handler_ ? handler_(control) : kErrorCallNotImplemented;
      lock.lock();
      answers_.push_back(answer);
      cv_.notify_all();
    }
  }

  Result<StatusHandle> RegisterHandler(std::string_view name, ControlHandler handler) override {
    EXPECT_EQ(name, "Kesto");
    if (!register_error.ok()) return register_error;
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return StatusHandle{7};
  }

  void SetStatus(StatusHandle handle, const ServiceStatus& status) override {
    EXPECT_EQ(handle, 7u);
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    if (status.current_state == kStopped) stopped_ = true;
    cv_.notify_all();
  }

  void AgentStarted(StatusHandle) override {
    std::lock_guard lock(mu_);
    agent_started_ = true;
  }

  void AgentStatus(StatusHandle handle, std::string_view line) override {
    EXPECT_EQ(handle, 7u);
    std::lock_guard lock(mu_);
    agent_statuses_.emplace_back(line);
  }

  // Sends a control as the manager would and returns the handler's answer.
  uint32_t Send(uint32_t control) {
    std::unique_lock lock(mu_);
    const size_t before = answers_.size();
    controls_.push_back(control);
    cv_.notify_all();
    cv_.wait(lock, [&] { return answers_.size() > before; });
    return answers_.back();
  }

  // Waits until n statuses were reported, and returns them all.
  std::vector<ServiceStatus> WaitStatuses(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return statuses_.size() >= n; });
    return statuses_;
  }
  bool agent_started() {
    std::lock_guard lock(mu_);
    return agent_started_;
  }
  std::vector<std::string> agent_statuses() {
    std::lock_guard lock(mu_);
    return agent_statuses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  ControlHandler handler_;                   // guarded by mu_
  std::vector<uint32_t> controls_;           // guarded by mu_
  std::vector<uint32_t> answers_;            // guarded by mu_
  std::vector<ServiceStatus> statuses_;      // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  bool main_returned_ = false;               // guarded by mu_
  bool agent_started_ = false;               // guarded by mu_
  std::vector<std::string> agent_statuses_;  // guarded by mu_
  std::thread main_thread_;
};

ServiceStatus Status(uint32_t state, uint32_t accepted, uint32_t code, uint32_t check_point,
                     uint32_t wait_hint) {
  return ServiceStatus{0x10, state, accepted, code, 0, check_point, wait_hint};
}

const ServiceStatus kStartPendingStatus = Status(kStartPending, 0, 0, 1, 30000);
const ServiceStatus kRunningStatus = Status(kRunning, kAcceptShutdown, 0, 0, 0);

// An agent that runs until its context ends, or returns result at once when told to.
struct FakeAgent {
  Error result;
  bool return_at_once = false;
  bool ran = false;
  Error operator()(const Context& ctx, const AgentHooks& hooks) {
    ran = true;
    hooks.started();
    hooks.status("protecting; first scan running");
    if (!return_at_once) ctx.Wait();
    return result;
  }
};

TEST(ServiceHost, ControlsWhileRunningThenShutdown) {
  FakeManager manager;
  FakeAgent agent;
  HostOutcome outcome;
  std::thread host([&] { outcome = RunService(manager, std::ref(agent)); });
  EXPECT_EQ(manager.WaitStatuses(2), (std::vector<ServiceStatus>{kStartPendingStatus, kRunningStatus}));

  EXPECT_EQ(manager.Send(kControlStop), 1061u) << "protection is not stopped on request";
  EXPECT_EQ(manager.Send(2), 120u) << "pause";
  EXPECT_EQ(manager.Send(0x00000040), 120u) << "a power event";
  EXPECT_EQ(manager.Send(kControlInterrogate), 0u);
  EXPECT_EQ(manager.WaitStatuses(3).back(), kRunningStatus) << "interrogate reports the status unchanged";
  EXPECT_EQ(manager.Send(kControlShutdown), 0u);
  host.join();

  const std::vector<ServiceStatus> all = manager.WaitStatuses(5);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3], Status(kStopPending, 0, 0, 1, 30000));
  EXPECT_EQ(all[4], Status(kStopped, 0, 0, 0, 0));
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(outcome.error.ok()) << outcome.error.text();
  EXPECT_TRUE(manager.agent_started());
  EXPECT_EQ(manager.agent_statuses(), std::vector<std::string>{"protecting; first scan running"})
      << "the agent's status line reaches the manager";
}

TEST(ServiceHost, HowTheAgentEndsDecidesTheExit) {
  struct Case {
    std::string name;
    Error result;
    int code;
    uint32_t win32_exit_code;
  };
  const Case cases[] = {
      {"a consumed maintenance permit", Error(), 0, 0},
      {"an agent failure", Error::Message("agent requires explicit scan paths"), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager manager;
    FakeAgent agent{c.result, true};
    const HostOutcome outcome = RunService(manager, std::ref(agent));
    // RUNNING straight to STOPPED, without STOP_PENDING; the result was posted before
    // STOPPED let the dispatcher return.
    EXPECT_EQ(manager.WaitStatuses(3),
              (std::vector<ServiceStatus>{kStartPendingStatus, kRunningStatus,
                                          Status(kStopped, 0, c.win32_exit_code, 0, 0)}));
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.error.text(), c.result.text());
  }
}

TEST(ServiceHost, FailuresBeforeTheAgentRuns) {
  {
    FakeManager manager;
    manager.dispatch_error = Error::System(1063, "StartServiceCtrlDispatcherW", "");
    FakeAgent agent;
    const HostOutcome outcome = RunService(manager, std::ref(agent));
    EXPECT_EQ(outcome.code, 2);
    EXPECT_TRUE(
        outcome.error.text().starts_with("SCM service start failed (use 'agent' for interactive mode): "))
        << outcome.error.text();
    EXPECT_TRUE(outcome.error.Is(manager.dispatch_error));
    EXPECT_FALSE(agent.ran);
  }
  {
    FakeManager manager;
    manager.register_error = Error::Message("access denied");
    FakeAgent agent;
    const HostOutcome outcome = RunService(manager, std::ref(agent));
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.error.text(), "RegisterServiceCtrlHandlerEx: access denied");
    EXPECT_FALSE(agent.ran);
  }
  {
    FakeManager manager;
    manager.run_main = false;
    FakeAgent agent;
    const HostOutcome outcome = RunService(manager, std::ref(agent));
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.error.text(), "SCM dispatcher exited without a service result");
  }
}

}  // namespace
}  // namespace kesto::service
