/*
 * Checks that entering background priority changes the calling thread alone, and that the usable
 * core count matches the affinity mask.
 */
#include "platform/scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace kesto::platform {
namespace {

// Background priority is the calling thread's alone, and reads back as both idle classes.
TEST(SchedulingTest, BackgroundIsTheCallingThreadsAndReadsBack) {
  ThreadPriority inside;
  Error entered;
  std::thread worker([&] {
    entered = EnterBackground();
    inside = CurrentThreadPriority();
  });
  // The join orders the worker's unlocked writes to entered and inside before the reads below.
  worker.join();
  ASSERT_TRUE(entered.ok()) << entered.text();
  EXPECT_TRUE(inside.idle_cpu);
  EXPECT_TRUE(inside.idle_io);
  const ThreadPriority here = CurrentThreadPriority();
  EXPECT_FALSE(here.idle_cpu);
  EXPECT_FALSE(here.idle_io);
}

TEST(SchedulingTest, UsableCoresFollowTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // A mask holding only cores 0 and 2 must give 2, however many the machine has.
  EXPECT_EQ(UsableCores(), static_cast<size_t>(CPU_COUNT(&set)));
  EXPECT_GE(UsableCores(), 1u);
}

}  // namespace
}  // namespace kesto::platform
