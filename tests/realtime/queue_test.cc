// The parts of real-time protection that need no operating-system events: the queue of
// written files, the settling of changes, the remembered verdicts, the rate limit of
// scan errors and the status text.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "realtime/internal/rate_limit.h"
#include "realtime/internal/write_queue.h"
#include "realtime/realtime.h"
#include "realtime/verdicts.h"

namespace kesto::realtime {
namespace {

TEST(WriteQueue, MergesRepeatedWritesAtTheirFirstPlace) {
  WriteQueue queue(8);
  EXPECT_FALSE(queue.Push("/r/a").merged);
  EXPECT_FALSE(queue.Push("/r/b").merged);
  EXPECT_TRUE(queue.Push("/r/a").merged);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.Take(), "/r/a");
  // Taken: a new write is a new entry again.
  EXPECT_FALSE(queue.Push("/r/a").merged);
  EXPECT_EQ(queue.Take(), "/r/b");
  EXPECT_EQ(queue.Take(), "/r/a");
}

TEST(WriteQueue, AFullQueueDropsTheOldestAndNeverBlocks) {
  WriteQueue queue(2);
  EXPECT_FALSE(queue.Push("/r/1").dropped.has_value());
  EXPECT_FALSE(queue.Push("/r/2").dropped.has_value());
  auto pushed = queue.Push("/r/3");
  ASSERT_TRUE(pushed.dropped.has_value());
  EXPECT_EQ(*pushed.dropped, "/r/1");
  // The dropped file is no longer waiting: writing it again queues it (dropping /r/2).
  pushed = queue.Push("/r/1");
  EXPECT_FALSE(pushed.merged);
  EXPECT_EQ(pushed.dropped, "/r/2");
  EXPECT_EQ(queue.Take(), "/r/3");
  EXPECT_EQ(queue.Take(), "/r/1");
}

TEST(WriteQueue, CloseEndsATakeThatWaitsAndRefusesNewFiles) {
  WriteQueue queue(4);
  std::optional<std::string> taken = "unset";
  std::thread taker([&] { taken = queue.Take(); });
  queue.Close();
  taker.join();
  EXPECT_FALSE(taken.has_value());
  EXPECT_FALSE(queue.Push("/r/a").dropped.has_value());
  EXPECT_EQ(queue.size(), 0u);
}

TEST(WriteQueue, ManyWritersOneTaker) {
  WriteQueue queue(64);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&queue, w] {
      for (int i = 0; i < 500; ++i)
        (void)queue.Push("/r/" + std::to_string(w) + "/" + std::to_string(i % 50));
    });
  }
  std::thread taker([&] {
    while (queue.Take()) {
    }
  });
  for (auto& w : writers) w.join();
  queue.Close();
  taker.join();
  EXPECT_LE(queue.size(), 64u);
}

TEST(Settler, AFileIsHandedOnOnceQuietForTheSettlingTime) {
  using namespace std::chrono_literals;
  Settler settler(2s);
  const Settler::Clock::time_point t0{};
  settler.Changed("/r/a", t0);
  settler.Changed("/r/b", t0 + 500ms);
  EXPECT_EQ(settler.NextDue(), t0 + 2s);
  EXPECT_TRUE(settler.Settled(t0 + 1s).empty());
  settler.Changed("/r/a", t0 + 1500ms);  // written again: its quiet time starts over
  EXPECT_EQ(settler.Settled(t0 + 2500ms), std::deque<std::string>{"/r/b"});
  EXPECT_TRUE(settler.Settled(t0 + 3s).empty());
  EXPECT_EQ(settler.Settled(t0 + 3500ms), std::deque<std::string>{"/r/a"});
  EXPECT_FALSE(settler.NextDue().has_value());
}

TEST(Settler, SettledFilesComeInTheOrderOfTheirLastChange) {
  using namespace std::chrono_literals;
  Settler settler(1s);
  const Settler::Clock::time_point t0{};
  settler.Changed("/r/c", t0 + 300ms);
  settler.Changed("/r/a", t0 + 100ms);
  settler.Changed("/r/b", t0 + 200ms);
  EXPECT_EQ(settler.Settled(t0 + 5s), (std::deque<std::string>{"/r/a", "/r/b", "/r/c"}));
}

constexpr char kPath[] = "/r/program";

// A regular file's state with times in seconds since the epoch.
platform::FileInfo State(uint64_t device, uint64_t inode, int64_t size, Time modified, Time changed) {
  platform::FileInfo info;
  info.device = device;
  info.inode = inode;
  info.size = size;
  info.regular = true;
  info.modified = modified;
  info.changed = changed;
  return info;
}
Time At(int64_t seconds, int32_t nanos = 0) { return Time::FromUnix(seconds, nanos); }

TEST(MemoryVerdicts, AnyChangeOfTheFileStateIsAMiss) {
  MemoryVerdicts store;
  const platform::FileInfo base = State(1, 2, 100, At(10), At(10));
  store.Store(kPath, base, Verdict{"Bad", "r1", "ab"}, At(20));
  ASSERT_TRUE(store.Lookup(kPath, base).has_value());
  EXPECT_EQ(store.Lookup(kPath, base)->name, "Bad");
  struct Case {
    const char* what;
    platform::FileInfo state;
  };
  const std::vector<Case> cases = {
      {"other device", State(9, 2, 100, At(10), At(10))},
      {"other inode", State(1, 9, 100, At(10), At(10))},
      {"other size", State(1, 2, 101, At(10), At(10))},
      {"modified a nanosecond later", State(1, 2, 100, At(10, 1), At(10))},
      // touch -r puts the modification time back; the change time still moves.
      {"modification time put back, change time moved", State(1, 2, 100, At(10), At(12))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(store.Lookup(kPath, c.state).has_value());
  }
}

TEST(MemoryVerdicts, AFileChangedWithinTheLastSecondIsNotRemembered) {
  MemoryVerdicts store;
  const platform::FileInfo state = State(1, 2, 100, At(10), At(10));
  store.Store(kPath, state, Verdict{}, At(10, 500'000'000));
  EXPECT_FALSE(store.Lookup(kPath, state).has_value());
  store.Store(kPath, state, Verdict{}, At(11));
  EXPECT_TRUE(store.Lookup(kPath, state).has_value());
}

TEST(MemoryVerdicts, TheLeastRecentlyUsedGoesFirstAndForgetDropsAll) {
  MemoryVerdicts store(2);
  const platform::FileInfo a = State(1, 1, 1, At(0), At(0)), b = State(1, 2, 1, At(0), At(0)),
                           c = State(1, 3, 1, At(0), At(0));
  store.Store(kPath, a, Verdict{}, At(5));
  store.Store(kPath, b, Verdict{}, At(5));
  ASSERT_TRUE(store.Lookup(kPath, a).has_value());  // a is now the more recent
  store.Store(kPath, c, Verdict{}, At(5));
  EXPECT_TRUE(store.Lookup(kPath, a).has_value());
  EXPECT_FALSE(store.Lookup(kPath, b).has_value());
  EXPECT_TRUE(store.Lookup(kPath, c).has_value());
  EXPECT_EQ(store.size(), 2u);
  store.Forget();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.Lookup(kPath, a).has_value());
}

// A storm of failures costs the first few events of each window and one count when the
// window is over; the time is moved by hand.
TEST(RateLimit, AdmitsTheFirstOfAWindowAndCountsTheRestUntilItEnds) {
  using namespace std::chrono_literals;
  RateLimit limit(2, 60s);
  const RateLimit::Clock::time_point t0{};
  EXPECT_TRUE(limit.Admit(t0));
  EXPECT_TRUE(limit.Admit(t0 + 1s));
  EXPECT_FALSE(limit.Admit(t0 + 2s));
  EXPECT_FALSE(limit.Admit(t0 + 59s));
  EXPECT_EQ(limit.TakeRefused(t0 + 59s), 0u);  // the window is still open
  EXPECT_EQ(limit.TakeRefused(t0 + 60s), 2u);
  EXPECT_EQ(limit.TakeRefused(t0 + 61s), 0u);  // said once
  // A new window admits again.
  EXPECT_TRUE(limit.Admit(t0 + 61s));
  EXPECT_TRUE(limit.Admit(t0 + 62s));
  EXPECT_FALSE(limit.Admit(t0 + 63s));
  // At the end of a run, what is counted is said whether its window has ended or not.
  EXPECT_EQ(limit.TakeRefused(t0 + 64s, true), 1u);
}

TEST(StatusText, SaysWhetherProtectionIsOnAndItsCounts) {
  EXPECT_EQ(StatusText(Counters{}), "real-time protection off");
  EXPECT_EQ(StatusText(Counters{true, true, 12, 1, 0}),
            "real-time protection on; 12 scanned, 1 refused, 0 dropped");
  EXPECT_EQ(StatusText(Counters{true, false, 3, 0, 7}),
            "real-time protection on, programs not held; 3 scanned, 0 refused, 7 dropped");
}

}  // namespace
}  // namespace kesto::realtime
