// The journal look that tells setup the agent started, and the wait around it.

#include "setup/readiness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "journal_lines.h"
#include "model/records.h"
#include "support/temp_dir.h"

namespace kesto::setup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(JournalShowsStarted, Table) {
  const Time mark = Time::FromUnix(1'700'000'000, 500);
  const std::string mib(static_cast<size_t>(kJournalTailBytes), 'x');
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
  EXPECT_TRUE(JournalShowsStarted(target, Time()));
}

TEST(WaitAgentStarted, SeesALaterEventTimesOutOrEndsWithTheContext) {
  TempDir dir;
  const std::string journal = dir.Join("events.ndjson");
  const Time mark = Time::Now();

  EXPECT_EQ(WaitAgentStarted(Context(), journal, mark, {50ms, 5ms}).text(), ErrNotReady().text());

  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  EXPECT_TRUE(WaitAgentStarted(ctx, journal, mark, {10s, 5ms}).Is(Context::Canceled()));

  // The agent writes its event while setup waits (a generous timeout that is never reached).
  std::thread agent([&journal, mark] {
    std::this_thread::sleep_for(20ms);
    std::ofstream(journal, std::ios::app) << EventLine("agent", "started", mark.Add(1ms));
  });
  EXPECT_TRUE(WaitAgentStarted(Context(), journal, mark, {60s, 5ms}).ok());
  agent.join();
}

}  // namespace
}  // namespace kesto::setup
