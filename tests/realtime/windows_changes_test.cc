// Real-time protection on Windows (run under Wine): files written under a watched root,
// in the root or a folder below it, are scanned once they have settled; excluded and
// outside files produce nothing; programs are never held, and the watcher says so.

#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "engine/engine.h"
#include "realtime/realtime.h"
#include "realtime/recorder.h"
#include "support/temp_dir.h"

namespace kesto::realtime {
namespace {

using namespace std::chrono_literals;
using kesto::testing::TempDir;
using testing::kPattern;
using testing::Recorder;

void Write(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::shared_ptr<const engine::Engine> TestEngine() {
  model::Definitions defs;
  defs.sequence = 1;
  defs.rules.push_back(model::Rule{"r1", "Test.OnAccess", "", HexLower(kPattern)});
  auto engine = engine::New(defs);
  EXPECT_TRUE(engine.ok()) << engine.error().text();
  return engine.ok() ? std::move(*engine) : nullptr;
}

// Wine's ntdll names itself through an export that Windows' has not.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Writes each file under a fresh watcher of dir and waits for its detection; made_before
// are folders that exist before the watch starts, made_after folders made once it runs.
void ExpectDetected(const TempDir& dir, const std::vector<std::string>& made_before,
                    const std::vector<std::string>& made_after, const std::vector<std::string>& files) {
  for (const auto& d : made_before) std::filesystem::create_directories(dir.path() / d);
  std::filesystem::create_directories(dir.path() / "skip");
  const std::string root = dir.path().string();
  Options options;
  options.roots = {root};
  options.settle = 100ms;
  const std::string skip = root + "\\skip";
  options.excluded = [skip](std::string_view path) { return path.starts_with(skip + "\\"); };
  Recorder recorder;
  auto watcher = Watcher::Start(options, TestEngine(), recorder.MakeSinks());
  ASSERT_TRUE(watcher.ok()) << watcher.error().text();
  EXPECT_FALSE((*watcher)->counters().blocking);
  for (const auto& d : made_after) std::filesystem::create_directories(dir.path() / d);
  const std::string excluded = skip + "\\bad.txt";
  Write(excluded, "x " + std::string(kPattern));
  for (const std::string& name : files) {
    const std::string path = root + "\\" + name;
    SCOPED_TRACE(path);
    Write(path, "header " + std::string(kPattern));
    ASSERT_TRUE(recorder.WaitForDetection(path))
        << ::testing::PrintToString(recorder.notes()) << recorder.Paths();
  }
  (*watcher)->Stop();
  for (const auto& event : recorder.detections()) {
    EXPECT_NE(event.path, excluded);
    EXPECT_EQ(event.action, "reported");
    EXPECT_EQ(event.name, "Test.OnAccess");
  }
  bool said = false;
  for (const auto& note : recorder.notes())
    said |= note.starts_with("realtime/limited: programs are not held");
  EXPECT_TRUE(said);
}

TEST(WindowsChanges, FilesInTheRootAndInFoldersMadeSinceAreScannedOnceSettled) {
  TempDir dir;
  ExpectDetected(dir, {}, {"later\\deeper"}, {"top.txt", "later\\x.txt", "later\\deeper\\y.txt"});
}

TEST(WindowsChanges, FilesInFoldersThatExistedBeforeAreScannedToo) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine 8 reports changes only in folders made after the watch started; Windows watches "
                    "the whole tree";
  }
  TempDir dir;
  ExpectDetected(dir, {"sub\\deeper"}, {}, {"sub\\mid.txt", "sub\\deeper\\low.txt"});
}

TEST(WindowsChanges, AMissingRootIsAnError) {
  TempDir dir;
  model::Definitions defs;
  defs.sequence = 1;
  auto engine = engine::New(defs);
  ASSERT_TRUE(engine.ok());
  Options options;
  options.roots = {dir.path().string() + "\\missing"};
  Recorder recorder;
  auto watcher = Watcher::Start(options, std::move(*engine), recorder.MakeSinks());
  EXPECT_FALSE(watcher.ok());
}

}  // namespace
}  // namespace kesto::realtime
