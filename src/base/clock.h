#pragma once
// The time a long-running component reads: steady time for its periods, waits and
// deadlines, wall time for its stamps, behind one boundary, so that a test moves both at
// once and never sleeps for a period to pass. The product uses SystemClock(); a test
// passes another implementation that it advances itself.
//
// Thread-safe: every member of every implementation may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/time.h"

namespace kesto {

// Ends what Clock::Watch began when destroyed. Movable, not copyable.
class [[nodiscard]] ClockWatch {
 public:
  ClockWatch() = default;
  explicit ClockWatch(std::function<void()> end) : end_(std::move(end)) {}
  ClockWatch(ClockWatch&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  ClockWatch& operator=(ClockWatch&&) = delete;
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;
  ~ClockWatch() {
    if (end_) end_();
  }

 private:
  std::function<void()> end_;
};

class Clock {
 public:
  using Steady = std::chrono::steady_clock;

  virtual ~Clock() = default;

  // Steady time: what periods, waits and deadlines are measured in.
  virtual Steady::time_point SteadyNow() const = 0;
  // Wall time: what events and lines are stamped with.
  virtual Time Now() const = 0;

  // Makes WaitUntil on cv with mu see this clock move, until the watch is destroyed. A
  // clock that moves by itself needs nothing; one that a test moves wakes cv (taking mu
  // first) whenever it moves. REQUIRES: neither mu is held nor will cv and mu go before
  // the watch.
  virtual ClockWatch Watch(std::mutex& mu, std::condition_variable& cv) const = 0;

  // Blocks on cv, releasing lock meanwhile, until ready() holds or this clock reaches
  // until; ready is evaluated with lock held. Returns ready()'s last value, as
  // std::condition_variable::wait_until does. REQUIRES: lock holds the mutex of a live
  // Watch of cv on this clock.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Steady::time_point until, const std::function<bool()>& ready) const = 0;

  // A child of ctx that also ends with DeadlineExceeded() once timeout has passed on this
  // clock.
  virtual std::pair<Context, CancelScope> WithTimeout(const Context& ctx,
                                                      std::chrono::nanoseconds timeout) const = 0;
};

// The machine's clocks: std::chrono::steady_clock and Time::Now. Lives for the process.
const Clock& SystemClock();

}  // namespace kesto
