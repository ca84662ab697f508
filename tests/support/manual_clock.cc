#include "support/manual_clock.h"

#include <algorithm>

namespace kesto::testing {

using namespace std::chrono_literals;

ManualClock::ManualClock(Time wall) : wall_start_(wall) {}

ManualClock::~ManualClock() = default;

Clock::Steady::time_point ManualClock::SteadyNow() const {
  return steady_start_ + std::chrono::duration_cast<Steady::duration>(
                             std::chrono::nanoseconds(offset_ns_.load(std::memory_order_seq_cst)));
}

Time ManualClock::Now() const {
  return wall_start_.Add(std::chrono::nanoseconds(offset_ns_.load(std::memory_order_seq_cst)));
}

ClockWatch ManualClock::Watch(std::mutex& mu, std::condition_variable& cv) const {
  auto watched = std::make_shared<Watched>(Watched{&mu, &cv});
  {
    std::lock_guard advance(advance_mu_);
    std::lock_guard state(state_mu_);
    watched_.push_back(watched);
  }
  return ClockWatch([this, watched] {
    std::lock_guard advance(advance_mu_);
    std::lock_guard state(state_mu_);
    std::erase(watched_, watched);
    settled_.notify_all();
  });
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            Steady::time_point until, const std::function<bool()>& ready) const {
  std::shared_ptr<Watched> self;
  {
    std::lock_guard state(state_mu_);
    for (const auto& w : watched_) {
      if (w->cv == &cv) self = w;
    }
  }
  for (;;) {
    // The epoch before the time: a waiter that saw an old time records an old epoch, and
    // Settle goes on waiting for it, while Advance's wake-up (under the waiter's mutex,
    // held from here until the wait) cannot be missed.
    int64_t seen;
    {
      std::lock_guard state(state_mu_);
      seen = epoch_;
    }
    if (ready()) return true;
    if (SteadyNow() >= until) return false;
    if (self == nullptr) {
      // Not watched: a broken precondition; waiting without a wake-up would hang.
      cv.wait_for(lock, 1ms);
      continue;
    }
    {
      std::lock_guard state(state_mu_);
      self->blocked = seen;
    }
    settled_.notify_all();
    cv.wait(lock);
    std::lock_guard state(state_mu_);
    self->blocked = -1;
  }
}

std::pair<Context, CancelScope> ManualClock::WithTimeout(const Context& ctx,
                                                         std::chrono::nanoseconds timeout) const {
  // The clock holds the scope that expires the outer context; the caller's scope ends the
  // inner one, which ends with the outer.
  auto [outer, expire] = ctx.WithCancel();
  auto inner = outer.WithCancel();
  const Steady::time_point due = SteadyNow() + std::chrono::duration_cast<Steady::duration>(timeout);
  if (due <= SteadyNow()) {
    expire.Expire();
    return inner;
  }
  std::lock_guard advance(advance_mu_);
  timers_.push_back(Timer{due, std::move(expire)});
  return inner;
}

void ManualClock::Advance(std::chrono::nanoseconds step) {
  std::vector<Timer> due;
  {
    std::lock_guard advance(advance_mu_);
    offset_ns_.fetch_add(step.count(), std::memory_order_seq_cst);
    {
      std::lock_guard state(state_mu_);
      ++epoch_;
    }
    for (const auto& w : watched_) {
      { std::lock_guard lock(*w->mu); }
      w->cv->notify_all();
    }
    const Steady::time_point now = SteadyNow();
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: ending a context runs its callbacks, which may watch this clock.
  for (const Timer& timer : due) timer.expire.Expire();
}

bool ManualClock::Settle() const {
  std::unique_lock state(state_mu_);
  return settled_.wait_for(state, 10s, [this] {
    return std::all_of(watched_.begin(), watched_.end(),
                       [this](const std::shared_ptr<Watched>& w) { return w->blocked == epoch_; });
  });
}

bool ManualClock::WaitForWaiter(std::chrono::milliseconds timeout) const {
  std::unique_lock state(state_mu_);
  return settled_.wait_for(state, timeout, [this] {
    return std::any_of(watched_.begin(), watched_.end(),
                       [this](const std::shared_ptr<Watched>& w) { return w->blocked == epoch_; });
  });
}

}  // namespace kesto::testing
