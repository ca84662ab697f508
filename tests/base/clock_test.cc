#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace kesto {
namespace {

using namespace std::chrono_literals;

TEST(CancelScope, ExpireEndsTheContextAsItsDeadlineWould) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  cancel_parent.Expire();
  EXPECT_TRUE(parent.Err().Is(Context::DeadlineExceeded())) << parent.Err().text();
  EXPECT_TRUE(child.Err().Is(Context::DeadlineExceeded())) << "children end with it";
  cancel_parent();
  EXPECT_TRUE(parent.Err().Is(Context::DeadlineExceeded())) << "the first end stays";
}

TEST(SystemClock, WithTimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = SystemClock().WithTimeout(Context(), 1ms);
  ctx.Wait();
  EXPECT_TRUE(ctx.Err().Is(Context::DeadlineExceeded()));
}

TEST(SystemClock, WaitUntilReturnsWhatReadySays) {
  std::mutex mu;
  std::condition_variable cv;
  const ClockWatch watch = SystemClock().Watch(mu, cv);
  bool ready = false;  // guarded by mu
  std::thread poster([&] {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(SystemClock().WaitUntil(lock, cv, SystemClock().SteadyNow() + 30s, [&] { return ready; }));
  }
  poster.join();
  std::unique_lock lock(mu);
  EXPECT_FALSE(SystemClock().WaitUntil(lock, cv, SystemClock().SteadyNow(), [] { return false; }))
      << "a time already reached ends the wait";
}

}  // namespace
}  // namespace kesto
