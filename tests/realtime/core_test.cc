// The watcher's core without an event source: what becomes of written files handed to it
// directly. POSIX only: the failure below is a path through a regular file, which Windows
// reports as not found (a file that went away, no failure at all).

#include "realtime/internal/core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/hex.h"
#include "engine/engine.h"
#include "realtime/recorder.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kesto::realtime {
namespace {

using namespace std::chrono_literals;
using testing::kPattern;
using testing::Recorder;

// Written files that cannot be scanned are recorded, two per minute here, and the rest
// counted in one event once the minute is over (or when the watcher stops); files that
// went away before their turn are no failure. The time is moved by hand.
TEST(CoreScanErrors, AreRecordedWithinTheirRateAndTheRestCounted) {
  kesto::testing::TempDir dir;
  const std::string file = dir.WriteFile("plain-file", "not a directory");
  model::Definitions defs;
  defs.sequence = 1;
  defs.rules.push_back(model::Rule{"r1", "Test.OnAccess", "", HexLower(kPattern)});
  auto engine = engine::New(defs);
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  kesto::testing::ManualClock clock;
  Options options;
  options.roots = {dir.path().string()};
  options.scan_errors_recorded = 2;
  options.scan_errors_interval = 60s;
  Seams seams;
  seams.clock = &clock;
  seams.idle_priority = false;
  Recorder recorder;
  Core core(options, std::move(*engine), recorder.MakeSinks(), seams);
  core.StartThreads();

  // The scanner takes files in order: once the marker is reported, all before it are done.
  const auto settle = [&](int round) {
    const std::string again = dir.WriteFile("marker-" + std::to_string(round), std::string(kPattern));
    core.Written(again);
    ASSERT_TRUE(recorder.WaitForDetection(again));
  };
  core.Written(dir.Join("gone-before-its-turn"));
  for (int i = 0; i < 5; ++i) core.Written(file + "/" + std::to_string(i));
  settle(0);
  const std::string failed = "realtime/scan_failed: ";
  auto scan_failed = [&] {
    std::vector<std::string> got;
    for (const std::string& note : recorder.notes()) {
      if (note.starts_with(failed)) got.push_back(note.substr(failed.size()));
    }
    return got;
  };
  auto got = scan_failed();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_TRUE(got[0].starts_with(file + "/0: ")) << got[0];
  EXPECT_TRUE(got[1].starts_with(file + "/1: ")) << got[1];

  // The minute is over: the next file taken says what was not recorded, and a new failure
  // is recorded again.
  clock.Advance(60s);
  core.Written(file + "/5");
  core.Written(file + "/6");
  core.Written(file + "/7");
  settle(1);
  got = scan_failed();
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[2], "3 more within 1m0s: written files that could not be scanned");
  EXPECT_TRUE(got[3].starts_with(file + "/5: ")) << got[3];
  EXPECT_TRUE(got[4].starts_with(file + "/6: ")) << got[4];

  // Stopping says the count still held.
  core.Stop();
  got = scan_failed();
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[5], "1 more within 1m0s: written files that could not be scanned");
}

}  // namespace
}  // namespace kesto::realtime
