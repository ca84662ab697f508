#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kesto {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context background;
  EXPECT_FALSE(background.Done());
  EXPECT_TRUE(background.Err().ok());
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_FALSE(background.WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenButNotParent) {
  Context root;
  auto [parent, cancel_parent] = root.WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [grandchild, cancel_grandchild] = child.WithTimeout(1h);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err().text(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(Context::Canceled()));

  cancel_parent();
  EXPECT_TRUE(parent.Err().Is(Context::Canceled()));
}

TEST(Context, DeadlineEndsWaitAndFiresCallbacks) {
  Context root;
  auto [ctx, cancel] = root.WithTimeout(30ms);
  std::atomic<bool> fired{false};
  auto subscription = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(Context::DeadlineExceeded()));
  // The callback runs on the timer thread right after the error is set.
  for (int i = 0; i < 1000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildDeadlineNeverOutlivesParentDeadline) {
  Context root;
  auto [parent, cancel_parent] = root.WithTimeout(1s);
  auto [child, cancel_child] = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context root;
  auto [ctx, cancel] = root.WithCancel();
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  canceller.join();
}

TEST(Context, CallbackOnEndedContextRunsAtOnceAndUnsubscribedNeverRuns) {
  Context root;
  auto [ctx, cancel] = root.WithCancel();
  int late = 0;
  int dropped = 0;
  {
    auto subscription = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  auto subscription = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(Context, ScopeCancelsOnDestruction) {
  Context root;
  Context escaped;
  {
    auto [ctx, cancel] = root.WithCancel();
    escaped = ctx;
  }
  EXPECT_TRUE(escaped.Done());
}

}  // namespace
}  // namespace kesto
