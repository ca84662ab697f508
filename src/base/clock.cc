#include "base/clock.h"

namespace kesto {
namespace {

class System final : public Clock {
 public:
  Steady::time_point SteadyNow() const override { return Steady::now(); }
  Time Now() const override { return Time::Now(); }
  ClockWatch Watch(std::mutex&, std::condition_variable&) const override { return ClockWatch(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Steady::time_point until,
                 const std::function<bool()>& ready) const override {
    return cv.wait_until(lock, until, ready);
  }
  std::pair<Context, CancelScope> WithTimeout(const Context& ctx,
                                              std::chrono::nanoseconds timeout) const override {
    return ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(timeout));
  }
};

}  // namespace

const Clock& SystemClock() {
  static const System clock;
  return clock;
}

}  // namespace kesto
