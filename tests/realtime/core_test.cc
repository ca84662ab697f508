// The watcher's core without an event source: what becomes of written files handed to it
// directly. POSIX only: the failure below is a path through a regular file, which Windows
// reports as not found (a file that went away, no failure at all).

#include "realtime/internal/core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "engine/engine.h"
#include "quarantine/vault.h"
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

// A program refused at its start after the scanner of written files moved it into the vault
// (or the other way round) finds its file gone: its quarantine event names the item that
// holds it, not a failure. A file written under that name since is moved again, and a file
// that went elsewhere is still a failure.
TEST(CoreQuarantine, AFileMovedAlreadyIsReportedByItsItem) {
  kesto::testing::TempDir dir;
  const std::string root = dir.Join("root");
  const std::string state = dir.Join("state");
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(state);
  model::Definitions defs;
  defs.sequence = 1;
  defs.rules.push_back(model::Rule{"r1", "Test.OnAccess", "", HexLower(kPattern)});
  auto engine = engine::New(defs);
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  Options options;
  options.roots = {root};
  options.state_dir = state;
  options.quarantine = true;
  Seams seams;
  seams.idle_priority = false;
  Recorder recorder;
  Core core(options, std::move(*engine), recorder.MakeSinks(), seams);
  core.StartThreads();

  const std::string content = "header " + std::string(kPattern) + " trailer";
  const auto write = [&](const std::string& path) {
    std::ofstream(path, std::ios::binary) << content;
    core.Written(path);
  };
  const std::string moved = root + "/moved";
  const std::string again = root + "/written-again";
  const std::string elsewhere = root + "/gone-elsewhere";
  write(moved);
  write(again);
  ASSERT_TRUE(recorder.WaitForDetection(moved, "quarantined"));
  ASSERT_TRUE(recorder.WaitForDetection(again, "quarantined"));
  const std::string sha256 = recorder.detections().back().sha256;
  write(again);  // the same content under the same name: a new file
  ASSERT_TRUE(recorder.WaitForDetections(again, 2));
  std::ofstream(elsewhere, std::ios::binary) << content;
  std::filesystem::rename(elsewhere, dir.Join("outside"));

  const Judgement refused{true, Verdict{"Test.OnAccess", "r1", sha256}, Error()};
  for (const std::string& path : {moved, elsewhere}) core.Answered(path, refused);
  core.Stop();  // after the reporter delivered everything

  std::map<std::string, std::vector<model::Event>> by_path;
  for (const model::Event& event : recorder.detections()) by_path[event.path].push_back(event);
  const auto actions = [&](const std::string& path) {
    std::vector<std::string> got;
    for (const model::Event& event : by_path[path]) got.push_back(event.action);
    return got;
  };
  using Actions = std::vector<std::string>;
  EXPECT_EQ(actions(moved), (Actions{"quarantined", "blocked", "quarantined"}));
  ASSERT_EQ(by_path[moved].size(), 3u);
  EXPECT_EQ(by_path[moved][2].detail, by_path[moved][0].detail);
  EXPECT_EQ(actions(again), (Actions{"quarantined", "quarantined"}));
  ASSERT_EQ(by_path[again].size(), 2u);
  EXPECT_NE(by_path[again][1].detail, by_path[again][0].detail);
  EXPECT_EQ(actions(elsewhere), (Actions{"blocked", "quarantine_failed"}));
  auto items = quarantine::List(state + "/quarantine");
  ASSERT_TRUE(items.ok()) << items.error().text();
  EXPECT_EQ(items->size(), 3u);
}

}  // namespace
}  // namespace kesto::realtime
