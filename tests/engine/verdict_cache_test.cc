// The verdicts kept between scans: a hit only for the very state of the very file under
// the same rules, entries stored only from stable reads of settled files, and a cache
// file that is damaged, foreign, over-large or for other rules is ignored and rebuilt.

#include "engine/verdict_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "engine/engine.h"
#include "secure/files.h"
#include "secure/keyed_cache.h"
#include "support/temp_dir.h"

namespace kesto::engine {
namespace {

namespace fs = std::filesystem;
using kesto::testing::TempDir;

const std::string kPattern = "VERDICT-TEST-PATTERN";

std::unique_ptr<Engine> EngineWith(const std::string& pattern) {
  model::Definitions d;
  d.sequence = 1;
  d.rules.push_back(model::Rule{"r1", "Test.Name", "", HexLower(pattern)});
  auto engine = New(d);
  EXPECT_TRUE(engine.ok()) << engine.error().text();
  return std::move(*engine);
}

// A regular file's state, as if read from the system, changed an hour before now.
platform::FileInfo State() {
  platform::FileInfo info;
  info.device = 7;
  info.inode = 42;
  info.size = 1234;
  info.regular = true;
  info.modified = Time::FromUnix(1'700'000'000, 123'456'789);
  info.changed = Time::FromUnix(1'700'000'100, 987'654'321);
  return info;
}
// The same for another file of the same device.
platform::FileInfo StateOfInode(uint64_t inode) {
  platform::FileInfo info = State();
  info.inode = inode;
  return info;
}
const Time kNow = Time::FromUnix(1'700'003'700);

Finding Clean(const platform::FileInfo& state) {
  Finding f;
  f.path = "/f";
  f.sha256 = std::string(64, 'a');
  f.size = state.size;
  f.state = state;
  return f;
}

Finding Detected(const platform::FileInfo& state) {
  Finding f = Clean(state);
  f.sha256 = std::string(64, 'b');
  f.name = "Test.Name";
  f.rule_id = "r1";
  return f;
}

class VerdictCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<VerdictCache> Open(const Engine& engine, size_t max_entries = VerdictCache::kMaxEntries,
                                     size_t load_threads = 0) {
    VerdictCache::Options options;
    options.max_entries = max_entries;
    options.load_threads = load_threads;
    options.now = [this] { return now_; };
    options.keeps_change_times = [this](const std::string&) { return keeps_change_times_; };
    return std::make_unique<VerdictCache>(dir_.Join("cache"), engine, options);
  }
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.Join("cache"), ec)) files.push_back(entry.path());
    return files;
  }

  TempDir dir_;
  Time now_ = kNow;
  bool keeps_change_times_ = true;
  std::unique_ptr<Engine> engine_ = EngineWith(kPattern);
};

TEST_F(VerdictCacheTest, AHitNeedsTheSameFileInTheSameStateToTheNanosecond) {
  struct Case {
    const char* what;
    std::function<void(platform::FileInfo&)> change;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](platform::FileInfo&) {}, true},
      {"another device", [](platform::FileInfo& i) { i.device++; }, false},
      {"another inode", [](platform::FileInfo& i) { i.inode++; }, false},
      {"another size", [](platform::FileInfo& i) { i.size++; }, false},
      {"modified a nanosecond later",
       [](platform::FileInfo& i) { i.modified = i.modified.Add(std::chrono::nanoseconds(1)); }, false},
      {"changed a nanosecond later (touch -r)",
       [](platform::FileInfo& i) { i.changed = i.changed.Add(std::chrono::nanoseconds(1)); }, false},
      {"not a regular file", [](platform::FileInfo& i) { i.regular = false; }, false},
      {"no change time", [](platform::FileInfo& i) { i.changed = Time(); }, false},
  };
  for (bool detected : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (detected ? ", detected" : ", clean"));
      auto cache = Open(*engine_);
      cache->Store(detected ? Detected(State()) : Clean(State()));
      ASSERT_TRUE(cache->Save().ok());
      // Both the cache in memory and the one read back from the file.
      auto reopened = Open(*engine_);
      for (VerdictCache* cached : {cache.get(), reopened.get()}) {
        platform::FileInfo info = State();
        c.change(info);
        Finding detection;
        const VerdictCache::Kept kept = cached->Check("/elsewhere", info, &detection);
        EXPECT_EQ(kept, !c.hit     ? VerdictCache::Kept::kNone
                        : detected ? VerdictCache::Kept::kDetected
                                   : VerdictCache::Kept::kClean);
        if (kept == VerdictCache::Kept::kDetected) {
          EXPECT_EQ(detection.name, "Test.Name");
        }
        auto found = cached->Lookup("/elsewhere", info);
        ASSERT_EQ(found.has_value(), c.hit);
        if (!found) continue;
        EXPECT_EQ(found->path, "/elsewhere");
        EXPECT_EQ(found->size, 1234);
        EXPECT_EQ(found->name, detected ? "Test.Name" : "");
        EXPECT_EQ(found->rule_id, detected ? "r1" : "");
        EXPECT_EQ(found->sha256, detected ? std::string(64, 'b') : "");
      }
      fs::remove_all(dir_.Join("cache"));
    }
  }
}

TEST_F(VerdictCacheTest, OnlySettledStableReadsAreKept) {
  struct Case {
    const char* what;
    Time now;
    bool with_state;
    bool kept;
  };
  const platform::FileInfo state = State();
  const std::vector<Case> cases = {
      {"changed an hour ago", kNow, true, true},
      {"changed exactly a second ago", state.changed.Add(std::chrono::seconds(1)), true, true},
      {"changed within the last second", state.changed.Add(std::chrono::milliseconds(999)), true, false},
      {"changed after the clock's now", state.changed.Add(std::chrono::seconds(-5)), true, false},
      {"the read saw the file change", kNow, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now_ = c.now;
    auto cache = Open(*engine_);
    Finding finding = Clean(state);
    if (!c.with_state) finding.state.reset();
    cache->Store(finding);
    EXPECT_EQ(cache->Lookup("/f", state).has_value(), c.kept);
    EXPECT_EQ(cache->size(), c.kept ? 1u : 0u);
  }
}

// FAT and exFAT derive the change time from the modification time: a file there changed
// with its modification time put back would look unchanged, so nothing of it is kept.
TEST_F(VerdictCacheTest, FileSystemsWithoutRealChangeTimesAreNeverCached) {
  {
    auto cache = Open(*engine_);
    cache->Store(Clean(State()));
    ASSERT_TRUE(cache->Save().ok());
  }
  keeps_change_times_ = false;
  auto cache = Open(*engine_);
  EXPECT_FALSE(cache->Lookup("/f", State()).has_value());
  platform::FileInfo other = State();
  other.inode = 43;
  cache->Store(Clean(other));
  EXPECT_EQ(cache->size(), 1u);  // only the entry stored before
}

TEST_F(VerdictCacheTest, AnotherRuleSetNeverSeesTheEntries) {
  {
    auto cache = Open(*engine_);
    cache->Store(Clean(State()));
    ASSERT_TRUE(cache->Save().ok());
  }
  auto other_engine = EngineWith("ANOTHER-TEST-PATTERN");
  auto other = Open(*other_engine);
  EXPECT_FALSE(other->Lookup("/f", State()).has_value());
  other->Store(Detected(State()));
  ASSERT_TRUE(other->Save().ok());
  EXPECT_EQ(Files().size(), 1u);  // the other set's file replaced
  EXPECT_FALSE(Open(*engine_)->Lookup("/f", State()).has_value());
  EXPECT_EQ(Open(*other_engine)->Lookup("/f", State())->name, "Test.Name");
}

TEST_F(VerdictCacheTest, AnUnusableCacheFileIsIgnoredAndRebuilt) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"a flipped byte",
       [](const fs::path& file) {
         std::string bytes = kesto::testing::ReadFile(file);
         bytes[bytes.size() - 5] ^= 0x20;
         std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 3); }},
      {"foreign bytes",
       [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::trunc) << "MZ\x90"; }},
      {"empty", [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::trunc); }},
      {"over-large", [](const fs::path& file) { fs::resize_file(file, secure::kMaxCacheFileBytes + 1); }},
      {"the same entries in a file of the version before (one digest over the payload)",
       [this](const fs::path& file) {
         const std::string key = file.filename().string().substr(0, 64);
         auto payload =
             secure::KeyedCache(dir_.Join("cache"), "kesto-verdicts 2 ", ".bin", secure::CacheDigest::kChunks)
                 .Load(key);
         ASSERT_TRUE(payload.has_value());
         ASSERT_TRUE(
             secure::KeyedCache(dir_.Join("cache"), "kesto-verdicts 1 ", ".bin").Store(key, *payload).ok());
       }},
      {"a well-formed file of nonsense",
       [this](const fs::path& file) {
         const std::string key = file.filename().string().substr(0, 64);
         (void)secure::KeyedCache(dir_.Join("cache"), "kesto-verdicts 2 ", ".bin",
                                  secure::CacheDigest::kChunks)
             .Store(key, std::string(12, '\xff'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.Join("cache"));
    {
      auto cache = Open(*engine_);
      cache->Store(Detected(State()));
      ASSERT_TRUE(cache->Save().ok());
    }
    ASSERT_EQ(Files().size(), 1u);
    c.spoil(Files()[0]);
    auto cache = Open(*engine_);
    EXPECT_FALSE(cache->Lookup("/f", State()).has_value());
    EXPECT_EQ(cache->size(), 0u);
    cache->Store(Clean(State()));
    ASSERT_TRUE(cache->Save().ok());
    auto rebuilt = Open(*engine_)->Lookup("/f", State());
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->name, "");
  }
}

// A loaded cache uses the entries in the bytes it read and checked, never the file again:
// the file truncated, emptied, grown or replaced after the load changes no answer, and the
// next save writes every entry, those loaded and those added since, in a file that loads.
TEST_F(VerdictCacheTest, AFileChangedAfterItsLoadChangesNothing) {
  const auto state = StateOfInode;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"truncated to half", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
      {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
      {"grown", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) + 4096); }},
      {"overwritten in place",
       [](const fs::path& file) {
         std::ofstream(file, std::ios::binary | std::ios::in) << std::string(fs::file_size(file), '\xff');
       }},
      {"replaced by another file",
       [](const fs::path& file) {
         fs::remove(file);
         std::ofstream(file, std::ios::binary) << "MZ\x90";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.Join("cache"));
    {
      auto cache = Open(*engine_);
      for (uint64_t inode = 1; inode <= 100; ++inode) cache->Store(Clean(state(inode)));
      cache->Store(Detected(state(101)));
      ASSERT_TRUE(cache->Save().ok());
    }
    ASSERT_EQ(Files().size(), 1u);
    auto cache = Open(*engine_);
    ASSERT_EQ(cache->size(), 101u);
    c.change(Files()[0]);
    for (uint64_t inode = 1; inode <= 101; ++inode) {
      auto kept = cache->Lookup("/f", state(inode));
      ASSERT_TRUE(kept.has_value()) << inode;
      EXPECT_EQ(kept->name, inode == 101 ? "Test.Name" : "") << inode;
    }
    // An entry added moves the loaded ones into memory of the cache's own.
    cache->Store(Clean(state(102)));
    ASSERT_TRUE(cache->Save().ok());
    cache.reset();
    auto reloaded = Open(*engine_);
    EXPECT_EQ(reloaded->size(), 102u);
    for (uint64_t inode = 1; inode <= 102; ++inode) {
      auto kept = reloaded->Lookup("/f", state(inode));
      ASSERT_TRUE(kept.has_value()) << inode;
      EXPECT_EQ(kept->name, inode == 101 ? "Test.Name" : "") << inode;
    }
  }
}

// A cache large enough to be read, checked and indexed by several threads gives the same
// answers as one loaded by one thread; an entry that names no detection, in the last of
// the ranges indexed apart, still leaves the whole cache unused.
TEST_F(VerdictCacheTest, ACacheLoadedByManyThreadsGivesTheSameAnswers) {
  constexpr uint64_t kEntries = 70'000;  // several chunks of the file, several index ranges
  {
    auto cache = Open(*engine_);
    for (uint64_t inode = 1; inode <= kEntries; ++inode) {
      cache->Store(inode % 1000 == 0 ? Detected(StateOfInode(inode)) : Clean(StateOfInode(inode)));
    }
    ASSERT_TRUE(cache->Save().ok());
  }
  for (const size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
    SCOPED_TRACE(threads);
    auto cache = Open(*engine_, VerdictCache::kMaxEntries, threads);
    ASSERT_EQ(cache->size(), kEntries);
    for (uint64_t inode = 1; inode <= kEntries + 10; ++inode) {
      auto kept = cache->Lookup("/f", StateOfInode(inode));
      ASSERT_EQ(kept.has_value(), inode <= kEntries) << inode;
      if (kept) {
        ASSERT_EQ(kept->name, inode % 1000 == 0 ? "Test.Name" : "") << inode;
      }
    }
  }
  ASSERT_EQ(Files().size(), 1u);
  const std::string key = Files()[0].filename().string().substr(0, 64);
  const secure::KeyedCache file(dir_.Join("cache"), "kesto-verdicts 2 ", ".bin",
                                secure::CacheDigest::kChunks);
  auto payload = file.Load(key);
  ASSERT_TRUE(payload.has_value());
  // The last entry's verdict (the 8 bytes before the payload's end are its verdict and its
  // generation) set beyond the detections there are, under a digest that checks out.
  const uint32_t beyond = 1000;
  std::memcpy(payload->data() + payload->size() - 8, &beyond, sizeof beyond);
  ASSERT_TRUE(file.Store(key, *payload).ok());
  for (const size_t threads : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(threads);
    auto cache = Open(*engine_, VerdictCache::kMaxEntries, threads);
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_FALSE(cache->Lookup("/f", StateOfInode(1)).has_value());
  }
}

TEST_F(VerdictCacheTest, TheBoundDropsWhatWasLeastRecentlySeen) {
  const auto state = StateOfInode;
  {
    auto cache = Open(*engine_, 3);
    for (uint64_t inode : {1u, 2u, 3u}) cache->Store(Clean(state(inode)));
    ASSERT_TRUE(cache->Save().ok());
  }
  {
    // The next run sees 1 and adds 4 and 5: 2 and 3 were seen longest ago.
    auto cache = Open(*engine_, 3);
    ASSERT_TRUE(cache->Lookup("/f", state(1)).has_value());
    cache->Store(Clean(state(4)));
    cache->Store(Clean(state(5)));
    ASSERT_TRUE(cache->Save().ok());
  }
  auto cache = Open(*engine_, 3);
  EXPECT_EQ(cache->size(), 3u);
  for (uint64_t inode : {1u, 4u, 5u}) EXPECT_TRUE(cache->Lookup("/f", state(inode)).has_value()) << inode;
  for (uint64_t inode : {2u, 3u}) EXPECT_FALSE(cache->Lookup("/f", state(inode)).has_value()) << inode;
}

// The second scan of an unchanged tree finds every entry and stores nothing: rewriting the
// whole file then would only move the entries' generations.
TEST_F(VerdictCacheTest, TheFileIsWrittenBackOnlyWhenSomethingIsToBeKept) {
  const auto state = StateOfInode;
  struct Case {
    const char* what;
    size_t max_entries;
    std::function<void(VerdictCache&)> run;
    bool spoiled;  // the file was damaged before the run
    bool written;
    size_t entries_after;  // in the file the next run loads
  };
  const std::vector<Case> cases = {
      {"every entry found, nothing stored", 4,
       [&](VerdictCache& c) {
         for (uint64_t inode : {1u, 2u}) ASSERT_TRUE(c.Lookup("/f", state(inode)).has_value());
       },
       false, false, 2},
      {"nothing looked up", 4, [](VerdictCache&) {}, false, false, 2},
      {"some found, at half the bound or below", 4,
       [&](VerdictCache& c) { ASSERT_TRUE(c.Lookup("/f", state(1)).has_value()); }, false, false, 2},
      // Past half the bound, what was seen decides a coming eviction.
      {"some found, past half the bound", 3,
       [&](VerdictCache& c) { ASSERT_TRUE(c.Lookup("/f", state(1)).has_value()); }, false, true, 2},
      {"every entry found past half the bound", 3,
       [&](VerdictCache& c) {
         for (uint64_t inode : {1u, 2u}) ASSERT_TRUE(c.Lookup("/f", state(inode)).has_value());
       },
       false, false, 2},
      {"a new entry stored", 4, [&](VerdictCache& c) { c.Store(Clean(state(3))); }, false, true, 3},
      {"a verdict stored again", 4, [&](VerdictCache& c) { c.Store(Detected(state(1))); }, false, true, 2},
      // Ignored, and replaced by what this run has: nothing.
      {"a damaged file, nothing stored", 4, [](VerdictCache&) {}, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.Join("cache"));
    {
      auto cache = Open(*engine_, c.max_entries);
      for (uint64_t inode : {1u, 2u}) cache->Store(Clean(state(inode)));
      ASSERT_TRUE(cache->Save().ok());
    }
    ASSERT_EQ(Files().size(), 1u);
    const fs::path file = Files()[0];
    if (c.spoiled) fs::resize_file(file, fs::file_size(file) - 1);
    const std::string before = kesto::testing::ReadFile(file);
    {
      auto cache = Open(*engine_, c.max_entries);
      c.run(*cache);
      ASSERT_TRUE(cache->Save().ok());
    }
    // Every write carries the next generation, so a rewritten file differs.
    EXPECT_EQ(kesto::testing::ReadFile(file) != before, c.written);
    EXPECT_EQ(Open(*engine_, c.max_entries)->size(), c.entries_after);
  }
}

TEST_F(VerdictCacheTest, ARealScansResultIsKeptForTheFileItRead) {
  const std::string path = dir_.WriteFile("file.exe", "head " + kPattern + " tail");
  auto finding = engine_->ScanContext(Context(), path);
  ASSERT_TRUE(finding.ok()) << finding.error().text();
  ASSERT_TRUE(finding->state.has_value());
  now_ = finding->state->changed.Add(std::chrono::seconds(2));
  auto cache = Open(*engine_);
  cache->Store(*finding);
  auto info = platform::StatNoFollow(path);
  ASSERT_TRUE(info.ok());
  auto kept = cache->Lookup(path, *info);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name, finding->name);
  EXPECT_EQ(kept->rule_id, finding->rule_id);
  EXPECT_EQ(kept->sha256, finding->sha256);
  EXPECT_EQ(kept->size, finding->size);
}

}  // namespace
}  // namespace kesto::engine
