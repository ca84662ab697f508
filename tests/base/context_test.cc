#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kesto {
namespace {

using namespace std::chrono_literals;

// A count-down latch from a mutex and a condition variable. std::latch would do, but
// MinGW's GCC 12 builds its wait from a mutex and a condition variable of its own that can
// miss the last count_down, so that a waiter sleeps for good.
class CountDown {
 public:
  explicit CountDown(int count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_;  // guarded by mu_
};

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

// Waits (boundedly, so that a broken implementation fails instead of hanging) until
// done() holds.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Context, SubscriptionDroppedWhileAnEarlierCallbackRunsNeverRuns) {
  Context root;
  auto [ctx, cancel] = root.WithCancel();
  std::atomic<bool> first_running{false};
  std::atomic<bool> second_dropped{false};
  std::atomic<bool> second_ran_late{false};
  auto first = ctx.OnDone([&] {
    first_running = true;
    // Holds the end of the context here until the second subscription is gone.
    Eventually([&] { return second_dropped.load(); });
  });
  // What the second callback touches is freed as soon as its subscription is gone, as a
  // caller's stack frame or io_context would be.
  auto owned = std::make_unique<int>(0);
  auto second = std::make_optional(ctx.OnDone([&, state = owned.get()] {
    ++*state;
    if (second_dropped) second_ran_late = true;
  }));

  std::thread canceller([&cancel = cancel] { cancel(); });
  EXPECT_TRUE(Eventually([&] { return first_running.load(); }));
  second.reset();
  owned.reset();
  second_dropped = true;
  canceller.join();
  EXPECT_FALSE(second_ran_late);
}

TEST(Context, DroppingASubscriptionWaitsForItsRunningCallback) {
  Context root;
  auto [ctx, cancel] = root.WithCancel();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto subscription = std::make_optional(ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  std::thread canceller([&cancel = cancel] { cancel(); });
  EXPECT_TRUE(Eventually([&] { return started.load(); }));
  subscription.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// What a callback saw, handed to the test thread.
class Outcome {
 public:
  void Set(std::string error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
    cv_.notify_all();
  }
  bool Ready() {
    std::lock_guard lock(mu_);
    return error_.has_value();
  }
  std::optional<std::string> WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return error_.has_value(); });
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> error_;
};

// A callback may tear down whatever owns its context: its own subscription (which must
// not wait for itself), the cancel scope and every other reference, on whichever thread
// ends the context.
TEST(Context, CallbackMayDestroyItsSubscriptionAndContext) {
  struct Owner {
    Context ctx;
    CancelScope scope;
    DoneSubscription subscription;
  };
  struct Case {
    const char* name;
    bool short_parent;  // the parent's deadline is the short one, not an hour
    std::function<std::pair<Context, CancelScope>(const Context& parent, Context::Clock::duration short_time)>
        make;
    // Ends the owned context (or lets it end) and returns once outcome is ready.
    std::function<void(const Context& parent, CancelScope& cancel_parent, Owner* owner, Outcome& outcome)>
        end;
    const char* error;
  };
  const auto nothing = [](const Context&, CancelScope&, Owner*, Outcome&) {};
  const Case cases[] = {
      {"its own deadline, on the timer thread", false,
       [](const Context& p, Context::Clock::duration t) { return p.WithTimeout(t); }, nothing,
       "context deadline exceeded"},
      {"the parent's deadline, while this thread keeps asking", true,
       [](const Context& p, Context::Clock::duration) { return p.WithCancel(); },
       [](const Context& p, CancelScope&, Owner*, Outcome& outcome) {
         Eventually([&] {
           (void)p.Err();
           return outcome.Ready();
         });
       },
       "context deadline exceeded"},
      {"the parent cancelled on another thread", false,
       [](const Context& p, Context::Clock::duration) { return p.WithCancel(); },
       [](const Context&, CancelScope& cancel, Owner*, Outcome&) {
         std::thread([&cancel] { cancel(); }).join();
       },
       "context canceled"},
      {"its own scope, which the callback destroys", false,
       [](const Context& p, Context::Clock::duration) { return p.WithCancel(); },
       [](const Context&, CancelScope&, Owner* owner, Outcome&) { owner->scope(); }, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A context that ended before the callback was registered runs it at once, inside
    // OnDone, before the owner holds the subscription; such a try is made again with a
    // longer deadline.
    bool watched = false;
    for (Context::Clock::duration t = 2ms; !watched && t <= 2s; t *= 10) {
      auto [parent, cancel_parent] = Context().WithTimeout(c.short_parent ? t : 1h);
      auto owner = std::make_unique<Owner>();
      Owner* raw = owner.get();
      {
        auto [ctx, scope] = c.make(parent, t);
        raw->ctx = std::move(ctx);
        raw->scope = std::move(scope);
      }
      Outcome outcome;
      std::atomic<bool> stored{false};
      bool ran_at_once = false;
      const std::thread::id registering = std::this_thread::get_id();
      DoneSubscription subscription = raw->ctx.OnDone([&] {
        if (!stored && std::this_thread::get_id() == registering) {
          ran_at_once = true;
          return;
        }
        Eventually([&] { return stored.load(); });
        std::string error = owner->ctx.Err().text();
        owner.reset();  // the subscription, the scope and the last reference to the context
        outcome.Set(std::move(error));
      });
      if (ran_at_once) continue;
      raw->subscription = std::move(subscription);
      stored = true;
      c.end(parent, cancel_parent, raw, outcome);
      std::optional<std::string> error = outcome.WaitFor(10s);
      watched = true;
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, c.error);
    }
    EXPECT_TRUE(watched);
  }
}

// Many threads subscribe, unsubscribe, make children and end contexts at once. Whatever
// the interleaving, no callback runs after its subscription is gone, none runs twice, and
// every subscription kept past a cancellation has run by the time that cancel returns.
TEST(Context, ConcurrentSubscribeUnsubscribeAndEnd) {
  struct Probe {
    std::atomic<int> runs{0};
    std::atomic<bool> dropped{false};
    int scribble = 0;  // plain on purpose: a late callback races with the owner's write
  };
  constexpr int kRounds = 150;
  constexpr int kWorkers = 3;
  constexpr int kOpsPerWorker = 120;
  std::atomic<int> late{0};
  auto watch = [&late](Probe* probe) {
    return [probe, &late] {
      if (probe->dropped) ++late;
      ++probe->runs;
      ++probe->scribble;
    };
  };
  auto drop = [](DoneSubscription& subscription, Probe* probe) {
    subscription = DoneSubscription();
    probe->dropped = true;
    probe->scribble = -1;
  };

  std::mt19937 seeds(20240917);
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds end by cancellation on a thread of their own, odd rounds by a deadline
    // of a few microseconds: the workers see it pass while the timer thread ends it.
    const bool by_deadline = round % 2 == 1;
    std::pair<Context, CancelScope> made =
        by_deadline ? Context().WithTimeout(std::chrono::microseconds(seeds() % 400))
                    : Context().WithCancel();
    const Context& ctx = made.first;
    CancelScope& cancel = made.second;
    std::atomic<int> progress{0};  // operations done so far by all the workers
    CountDown ops_done(kWorkers + 1);
    CountDown ended(1);
    std::vector<std::deque<Probe>> probes(kWorkers);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w, seed = seeds()] {
        std::mt19937 rng(seed);
        std::deque<Probe>& mine = probes[static_cast<size_t>(w)];
        std::vector<std::pair<DoneSubscription, Probe*>> held;
        for (int op = 0; op < kOpsPerWorker; ++op, ++progress) {
          Probe* probe = &mine.emplace_back();
          switch (rng() % 5) {
            case 0: {  // subscribe and drop at once
              DoneSubscription subscription = ctx.OnDone(watch(probe));
              drop(subscription, probe);
              break;
            }
            case 1:
            case 2:  // subscribe and keep, for now or to the end
              held.emplace_back(ctx.OnDone(watch(probe)), probe);
              break;
            case 3:  // drop one kept before
              if (!held.empty()) {
                auto& [subscription, kept] = held[rng() % held.size()];
                if (!kept->dropped) drop(subscription, kept);
              }
              break;
            default: {  // a child, maybe with a deadline of its own, that goes again at once
              auto [child, child_scope] =
                  rng() % 2 == 0 ? ctx.WithCancel() : ctx.WithTimeout(std::chrono::microseconds(rng() % 100));
              DoneSubscription subscription = child.OnDone(watch(probe));
              if (rng() % 2 == 0) child_scope();
              (void)child.Err();
              drop(subscription, probe);
              break;
            }
          }
        }
        ops_done.arrive_and_wait();
        ended.wait();
        // A cancel that has returned has run every callback whose subscription was kept.
        if (!by_deadline) {
          for (auto& [subscription, probe] : held) {
            if (!probe->dropped) {
              EXPECT_EQ(probe->runs.load(), 1);
            }
          }
        }
        for (auto& [subscription, probe] : held) {
          if (!probe->dropped) drop(subscription, probe);
        }
      });
    }
    // Cancels once the workers are a random way through their operations.
    std::thread canceller([&, target = static_cast<int>(seeds() % (kWorkers * kOpsPerWorker + 1))] {
      if (by_deadline) return;
      while (progress < target) std::this_thread::yield();
      cancel();
    });
    ops_done.arrive_and_wait();
    canceller.join();
    if (by_deadline) ctx.Wait();
    ended.count_down();
    for (auto& thread : threads) thread.join();
    for (const auto& mine : probes) {
      for (const Probe& probe : mine) ASSERT_LE(probe.runs.load(), 1);
    }
    ASSERT_EQ(late.load(), 0) << "a callback ran after its subscription was dropped (round " << round << ")";
  }
}

// A thread that asks after the deadline has passed sees it at once, but the callbacks are
// not run on it: it may hold a lock one of them takes.
TEST(Context, NoticingAPassedDeadlineLeavesTheCallbacksToTheTimerThread) {
  struct Release {
    std::atomic<bool>& release;
    ~Release() { release = true; }
  };
  const std::thread::id asking_thread = std::this_thread::get_id();
  // A deadline that passes before its callback is registered runs it at once, here; such
  // a try is made again with a longer margin.
  bool checked = false;
  for (Context::Clock::duration margin = 20ms; !checked && margin <= 2s; margin *= 10) {
    // The timer thread is held inside a callback of an earlier deadline, so that this
    // thread is the first to notice the second one.
    std::atomic<bool> holding{false};
    std::atomic<bool> held_here{false};
    std::atomic<bool> release{false};
    auto [first, cancel_first] = Context().WithTimeout(margin);
    auto hold = first.OnDone([&] {
      if (std::this_thread::get_id() == asking_thread) {
        held_here = true;
        return;
      }
      holding = true;
      Eventually([&] { return release.load(); });
    });
    const Release release_on_exit{release};  // destroyed before hold, which waits for the callback
    if (held_here) continue;
    ASSERT_TRUE(Eventually([&] { return holding.load(); }));

    const auto deadline = Context::Clock::now() + margin;
    auto [second, cancel_second] = Context().WithDeadline(deadline);
    std::atomic<bool> ran{false};
    std::atomic<bool> ran_on_asking_thread{false};
    auto watch = second.OnDone([&] {
      ran_on_asking_thread = std::this_thread::get_id() == asking_thread;
      ran = true;
    });
    if (ran) continue;
    // Checked against the clock: a sleep on Windows may end up to a millisecond early.
    while (Context::Clock::now() < deadline) std::this_thread::sleep_until(deadline);
    EXPECT_TRUE(second.Err().Is(Context::DeadlineExceeded()));
    EXPECT_TRUE(second.Done());
    EXPECT_FALSE(ran);

    release = true;
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    EXPECT_FALSE(ran_on_asking_thread);
    checked = true;
  }
  EXPECT_TRUE(checked);
}

TEST(Context, DeadlinesEndInTheirOrderAndCancelledOnesStayCancelled) {
  Context root;
  // Far enough ahead that every callback is registered before the first deadline.
  const auto base = Context::Clock::now() + 200ms;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
      cv.notify_all();
    };
  };
  auto [late, cancel_late] = root.WithDeadline(base + 20ms);
  auto [early, cancel_early] = root.WithDeadline(base);
  auto [cancelled, cancel_cancelled] = root.WithDeadline(base + 5ms);
  auto [middle, cancel_middle] = root.WithDeadline(base + 10ms);
  auto late_done = late.OnDone(record("late"));
  auto early_done = early.OnDone(record("early"));
  auto middle_done = middle.OnDone(record("middle"));
  cancel_cancelled();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() == 3; }));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"early", "middle", "late"}));
  EXPECT_TRUE(cancelled.Err().Is(Context::Canceled()));
  EXPECT_TRUE(late.Err().Is(Context::DeadlineExceeded()));
}

#ifdef __linux__
int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(Context, PendingDeadlinesShareOneThread) {
  auto [first, cancel_first] = Context().WithTimeout(1h);
  const int before = ThreadsOfThisProcess();
  ASSERT_GT(before, 0);
  std::vector<std::pair<Context, CancelScope>> pending;
  for (int i = 0; i < 64; ++i) pending.push_back(Context().WithTimeout(1h + std::chrono::seconds(i)));
  EXPECT_EQ(ThreadsOfThisProcess(), before);
}
#endif

}  // namespace
}  // namespace kesto
