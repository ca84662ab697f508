#pragma once
// A clock that moves only when the test advances it, steady and wall time together, so
// that a test of a long-running component runs its periods without waiting for them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace kesto::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time wall = Time::Now());
  ~ManualClock() override;

  Steady::time_point SteadyNow() const override;
  Time Now() const override;
  ClockWatch Watch(std::mutex& mu, std::condition_variable& cv) const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Steady::time_point until,
                 const std::function<bool()>& ready) const override;
  std::pair<Context, CancelScope> WithTimeout(const Context& ctx,
                                              std::chrono::nanoseconds timeout) const override;

  // The wall time as a function, for the management client's clock option.
  std::function<Time()> WallFunction() const {
    return [this] { return Now(); };
  }

  // Moves both times by step and wakes every watched waiter; ends the contexts whose
  // timeout has passed.
  void Advance(std::chrono::nanoseconds step);

  // Waits, for up to ten seconds of real time, until every watched waiter is blocked in
  // WaitUntil having seen the time of the last Advance: whatever that Advance made due has
  // been served. False when it did not happen in time.
  [[nodiscard]] bool Settle() const;

  // Waits, for up to timeout of real time, until some watched waiter is blocked in
  // WaitUntil having seen the time of the last Advance: for a component that runs on the
  // test's thread, so that another thread moves the clock only while it waits on it.
  [[nodiscard]] bool WaitForWaiter(std::chrono::milliseconds timeout) const;

 private:
  struct Watched {
    std::mutex* mu;
    std::condition_variable* cv;
    int64_t blocked = -1;  // guarded by state_mu_: the epoch it blocked at; -1: running
  };
  struct Timer {
    Steady::time_point due;
    CancelScope expire;
  };

  const Steady::time_point steady_start_ = Steady::now();
  const Time wall_start_;
  std::atomic<int64_t> offset_ns_{0};  // read lock-free, so that a waiter holding its mutex may read it

  // Lock order: advance_mu_, then a watched mutex, then state_mu_; nobody holding a
  // watched mutex takes advance_mu_.
  mutable std::mutex advance_mu_;            // guards the set of watches and timers_; held by Advance
  mutable std::mutex state_mu_;              // guards epoch_ and every Watched::blocked
  mutable std::condition_variable settled_;  // with state_mu_: a waiter blocked
  mutable std::vector<std::shared_ptr<Watched>> watched_;  // guarded by advance_mu_ and state_mu_ both
  mutable std::vector<Timer> timers_;                      // guarded by advance_mu_
  int64_t epoch_ = 0;                                      // guarded by state_mu_: Advance calls so far
};

}  // namespace kesto::testing
