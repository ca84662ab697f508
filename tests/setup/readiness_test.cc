// The journal look that tells setup the agent started, and the wait around it.

#include "setup/readiness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <utility>

#include "base/json.h"
#include "journal_lines.h"
#include "model/records.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kesto::setup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A journal shows the start only if a whole line within its last kJournalTailBytes decodes to type
// "agent" and action "started" with a time at or after the mark. Each row breaks one of these
// conditions or sits right at its edge.
TEST(JournalShowsStarted, Table) {
  // The 500 nanoseconds leave room for an event at 499 in the same second, so a comparison by
  // whole seconds would fail the table.
  const Time mark = Time::FromUnix(1'700'000'000, 500);
  // Fills the tail exactly, so whatever is written before it lies outside the part that is read.
  const std::string mib(static_cast<size_t>(kJournalTailBytes), 'x');
  // With a line of 80 bytes, 40 bytes are dropped from the filler; the journal is then 40 bytes
  // longer than the tail, which starts at the line's byte 40.
  const std::string cut = EventLine("agent", "started", mark.Add(1s));
  struct Case {
    const char* name;
    std::string journal;
    bool started;
  };
  const std::vector<Case> cases = {
      {"at the mark", EventLine("agent", "started", mark), true},
      {"a nanosecond before", EventLine("agent", "started", Time::FromUnix(1'700'000'000, 499)), false},
      {"another zone, same instant",
       EventLine("agent", "started", Time::FromUnix(1'700'000'000, 500, 3 * 3600)), true},
      {"another action", EventLine("agent", "start_failed", mark.Add(1s)), false},
      {"another type", EventLine("scan", "started", mark.Add(1s)), false},
      {"among broken lines",
       "{not json\n\n" + EventLine("agent", "started", mark.Add(1s)) + "{\"type\":", true},
      {"in the last MiB of a longer journal", mib + "\n" + EventLine("agent", "started", mark.Add(1s)), true},
      {"only before the last MiB", EventLine("agent", "started", mark.Add(1s)) + mib, false},
      // The tail begins in the middle of the only started line.
      {"cut at the tail's start", cut + mib.substr(cut.size() / 2), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(JournalShowsStarted(dir.WriteFile("events.ndjson", c.journal), mark), c.started);
  }
}

TEST(JournalShowsStarted, NothingReadableShowsNothing) {
  TempDir dir;
  const std::string target = dir.WriteFile("real.ndjson", EventLine("agent", "started", Time::Now()));
  std::filesystem::create_symlink(target, dir.Join("link.ndjson"));
  EXPECT_FALSE(JournalShowsStarted(dir.Join("link.ndjson"), Time()));
  EXPECT_FALSE(JournalShowsStarted(dir.Join("missing.ndjson"), Time()));
  EXPECT_FALSE(JournalShowsStarted(dir.path().string(), Time()));
  // The control for the three refusals above: the same event and the same mark succeed on the
  // regular file itself, so the symlink, the absence and the directory are what made them false.
  EXPECT_TRUE(JournalShowsStarted(target, Time()));
}

// Runs WaitAgentStarted on a thread of its own and moves clock one kReadinessTick
// whenever it waits, calling before_tick(n) before the nth move; returns its answer and
// how far the clock had moved.
std::pair<Error, std::chrono::nanoseconds> WaitTicking(const Context& ctx, const std::string& journal,
                                                       const Time& mark,
                                                       const std::function<void(int)>& before_tick = {}) {
  testing::ManualClock clock;
  const auto start = clock.SteadyNow();
  // The launch policy is needed: a deferred task would not start until get(), and the loop below
  // would never see it ready.
  auto waited = std::async(std::launch::async, [&] { return WaitAgentStarted(ctx, clock, journal, mark); });
  int ticks = 0;
  // Bounded by a real-time wait for each look, never by sleeping.
  for (int idle = 0; waited.wait_for(0s) != std::future_status::ready && idle < 100;) {
    if (!clock.WaitForWaiter(100ms)) {
      ++idle;
      continue;
    }
    // Only consecutive looks without a waiter count towards the limit of 100, so a long run of
    // ticks cannot use it up.
    idle = 0;
    ++ticks;
    // Runs while the waiter is still blocked, so its effect is in place before the look that the
    // coming move wakes.
    if (before_tick) before_tick(ticks);
    clock.Advance(kReadinessTick);
  }
  Error err = waited.get();
  return {std::move(err), clock.SteadyNow() - start};
}

TEST(WaitAgentStarted, SeesALaterEventTimesOutOrEndsWithTheContext) {
  TempDir dir;
  const std::string journal = dir.Join("events.ndjson");
  const Time mark = Time::Now();

  {
    SCOPED_TRACE("nothing shows: the readiness error once the timeout has passed, not before");
    const auto [err, waited] = WaitTicking(Context(), journal, mark);
    EXPECT_EQ(err.text(), ErrNotReady().text());
    // The clock moves in whole ticks, so equality also requires the timeout to be a multiple of
    // kReadinessTick.
    EXPECT_EQ(waited, kReadinessTimeout);
  }
  {
    SCOPED_TRACE("an ended context");
    auto [ctx, cancel] = Context().WithCancel();
    cancel();
    EXPECT_TRUE(WaitTicking(ctx, journal, mark).first.Is(Context::Canceled()));
  }
  {
    SCOPED_TRACE("a context that ends while it waits");
    auto [ctx, cancel_scope] = Context().WithCancel();
    CancelScope& cancel = cancel_scope;  // clang 14 cannot capture a structured binding
    const auto [err, waited] = WaitTicking(ctx, journal, mark, [&cancel](int tick) {
      if (tick == 2) cancel();
    });
    EXPECT_TRUE(err.Is(Context::Canceled()));
    // Strictly less, which shows that the cancellation ended the wait and not the timeout.
    EXPECT_LT(waited, kReadinessTimeout);
  }
  {
    SCOPED_TRACE("the agent writes its event while setup waits: seen at the next look");
    const auto [err, waited] = WaitTicking(Context(), journal, mark, [&journal, mark](int tick) {
      // Opening for append creates the journal, which did not exist until now. The event is
      // written before the third move and found after it, hence three ticks. This block stays
      // last, since the blocks above need a journal without such an event.
      if (tick == 3) std::ofstream(journal, std::ios::app) << EventLine("agent", "started", mark.Add(1ms));
    });
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(waited, 3 * kReadinessTick);
  }
}

}  // namespace
}  // namespace kesto::setup
