// The compiled patterns kept between processes: used when warm, rebuilt whenever absent,
// damaged or made for something else, and never a reason for a build to fail.

#include "engine/internal/pattern_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "engine/engine.h"
#include "engine/internal/seams.h"
#include "secure/files.h"
#include "support/temp_dir.h"

namespace kesto::engine {
namespace {

namespace fs = std::filesystem;
using kesto::testing::TempDir;

// The index in the list becomes the rule ID, so the order of patterns decides what a scan reports:
// the pattern at index 1 is rule "p1", named "name-p1". The rule carries the pattern in hex, which
// lets a pattern hold any byte, zero included.
model::Definitions PatternSet(std::vector<std::string> patterns) {
  model::Definitions d;
  d.sequence = 1;
  for (size_t i = 0; i < patterns.size(); ++i) {
    // Built by appending, which keeps GCC 12 at -O3 from a false -Wrestrict warning.
    std::string id = "p";
    id += std::to_string(i);
    std::string name = "name-";
    name += id;
    d.rules.push_back(model::Rule{id, name, "", HexLower(patterns[i])});
  }
  return d;
}

const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> kPatterns = {"first-pattern", "second-pattern",
                                                     "third-pattern-longer"};
  return kPatterns;
}

// A file that cannot be opened reads as an empty string and not as an error, so callers that need
// real contents check the result or compare it with known bytes.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is closed on return, so the new bytes are in the file before the next engine is built
// from it.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sorted because directory iteration has no fixed order. A directory that cannot be opened gives
// an empty list through the error code.
std::vector<std::string> CacheFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PatternCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In "second" the pattern takes up bytes 65,530 to 65,543 and so lies across the 64 KiB mark.
    // "both" holds two patterns, the later rule's first, which shows which rule is reported when
    // several match.
    files_ = {dir_.WriteFile("clean", std::string(70'000, 'c')),
              dir_.WriteFile("second", std::string(65'530, 'x') + "second-pattern" + std::string(100, 'y')),
              dir_.WriteFile("both", "third-pattern-longer and first-pattern")};
  }

  // A failed build is recorded as a test failure and handed back as null, so each caller must
  // check for null before using the engine.
  std::unique_ptr<Engine> Build(const model::Definitions& defs, const std::string& cache_dir) {
    auto engine = New(defs, cache_dir);
    EXPECT_TRUE(engine.ok()) << engine.error().text();
    return engine.ok() ? std::move(*engine) : nullptr;
  }

  // Each file's answer, as the scan reports it.
  std::vector<std::string> Answers(const Engine& engine) {
    // One line per file, in the order of files_: rule ID, name and digest with spaces between. A
    // scan that fails adds no line, so the list then comes out shorter than the expected one as
    // well as failing the check here.
    std::vector<std::string> out;
    for (const std::string& path : files_) {
      auto finding = engine.ScanContext(Context(), path);
      EXPECT_TRUE(finding.ok()) << finding.error().text();
      if (finding.ok()) out.push_back(finding->rule_id + " " + finding->name + " " + finding->sha256);
    }
    return out;
  }

  // Gives the reference that engines from a warm, damaged or missing cache are compared with. If
  // the build fails the list is empty, and comparisons with real answers fail too.
  std::vector<std::string> Uncached(const model::Definitions& defs) {
    auto engine = Build(defs, "");
    return engine ? Answers(*engine) : std::vector<std::string>{};
  }

  std::string CacheDir() const { return dir_.Join("state/pattern-cache"); }
  // The file name depends on the pattern list alone, so a test can work out the path before any
  // engine has stored there.
  std::string CachePath(const std::vector<std::string>& patterns) const {
    return PatternCache(CacheDir()).PathFor(PatternKey(patterns));
  }

  TempDir dir_;
  std::vector<std::string> files_;
};

TEST_F(PatternCacheTest, AWarmCacheIsUsedWithoutCompiling) {
  const model::Definitions defs = PatternSet(Patterns());
  const std::vector<std::string> want = Uncached(defs);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(want[0].substr(0, 1), " ");  // clean
  EXPECT_EQ(want[1].substr(0, 3), "p1 ");
  // "third-pattern-longer" stands first in this file, yet p0 is expected: the rule earliest in the
  // list is reported, not the earliest place in the file.
  EXPECT_EQ(want[2].substr(0, 3), "p0 ");

  // The temporary directory is new for each test, so this build finds nothing stored, has to
  // compile, and leaves the file that the rounds below load.
  auto cold = Build(defs, CacheDir());
  ASSERT_NE(cold, nullptr);
  EXPECT_EQ(OriginOf(*cold), MatcherOrigin::kCompiled);
  EXPECT_EQ(Answers(*cold), want);
  ASSERT_TRUE(fs::is_regular_file(CachePath(Patterns())));

  // The second round shows that loading the file leaves it usable for the next engine.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto warm = Build(defs, CacheDir());
    ASSERT_NE(warm, nullptr);
    EXPECT_EQ(OriginOf(*warm), MatcherOrigin::kCache);
    EXPECT_EQ(Answers(*warm), want);
  }
}

TEST_F(PatternCacheTest, PatternsCompiledAsExpressionsComeBackAsSuch) {
  // The explicit length of 9 counts the leading zero byte plus "zero-led". Without it the string
  // would end at that zero byte and the pattern would be empty.
  const std::vector<std::string> patterns = {std::string("\0zero-led", 9), "plain-pattern"};
  const model::Definitions defs = PatternSet(patterns);
  // The engine is dropped at once; only the file it stored matters to the next build.
  ASSERT_NE(Build(defs, CacheDir()), nullptr);
  auto warm = Build(defs, CacheDir());
  ASSERT_NE(warm, nullptr);
  EXPECT_EQ(OriginOf(*warm), MatcherOrigin::kCache);
  EXPECT_TRUE(CompiledAsExpressions(*warm));
  // 13 bytes: two dots, the 9-byte pattern with its zero byte, two dots. The match proves that the
  // loaded patterns still treat the zero byte as content.
  const std::string path = dir_.WriteFile("zero", std::string("..\0zero-led..", 13));
  auto finding = warm->ScanContext(Context(), path);
  ASSERT_TRUE(finding.ok()) << finding.error().text();
  EXPECT_EQ(finding->rule_id, "p0");
}

TEST_F(PatternCacheTest, ADamagedOrForeignCacheIsRebuiltWithTheSameAnswers) {
  const model::Definitions defs = PatternSet(Patterns());
  const std::vector<std::string> want = Uncached(defs);
  const std::string path = CachePath(Patterns());
  ASSERT_NE(Build(defs, CacheDir()), nullptr);
  const std::string good = ReadAll(path);
  // The offsets used below need a whole header with payload behind it. The header has a 17-byte
  // prefix, the 64-digit key, the payload's digest and its size, so a shorter file could not hold
  // both.
  ASSERT_GT(good.size(), 200u);
  // The header is one line, so the payload starts just after the first newline.
  const size_t header = good.find('\n') + 1;

  // The file another pattern list stores, as it would be found under this list's name.
  const std::vector<std::string> other_patterns = {"another-pattern", "and-one-more"};
  // Built in a directory of its own, because storing a list's file removes that of another list,
  // and this test still needs the first one.
  TempDir other_dir;
  ASSERT_TRUE(New(PatternSet(other_patterns), other_dir.path().string()).ok());
  const std::string foreign =
      ReadAll(PatternCache(other_dir.path().string()).PathFor(PatternKey(other_patterns)));
  ASSERT_FALSE(foreign.empty());

  // A header that checks out over bytes that are no database.
  const std::string junk(good.size() - header, 'j');
  // Format, key, digest and size all agree with the junk, so the file passes every comparison with
  // its header and can be turned down only when the payload is loaded as a database.
  const std::string unusable = "kesto-patterns 1 " + PatternKey(Patterns()) + " " + secure::Hash(junk) + " " +
                               std::to_string(junk.size()) + "\n" + junk;

  struct Damage {
    std::string name;
    std::function<void()> apply;
  };
  // Starts from the good bytes each time, so exactly one bit differs from a sound file whatever
  // the case before left behind.
  auto flip = [&](size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    WriteAll(path, bytes);
  };
  // Offset 20 is the fourth key digit, as the key starts at 17. Counting back from the payload
  // over the newline, the size's digits and a space, the digest offset lands on the eighth digit
  // from the digest's end. "kesto-patterns 1" is 16 bytes, so the version case changes only the
  // number.
  const std::vector<Damage> damages = {
      {"empty", [&] { WriteAll(path, ""); }},
      {"header only", [&] { WriteAll(path, good.substr(0, header)); }},
      {"truncated by half", [&] { WriteAll(path, good.substr(0, good.size() / 2)); }},
      {"last byte missing", [&] { WriteAll(path, good.substr(0, good.size() - 1)); }},
      {"a byte appended", [&] { WriteAll(path, good + "x"); }},
      {"first payload byte flipped", [&] { flip(header); }},
      {"last payload byte flipped", [&] { flip(good.size() - 1); }},
      {"a key digit changed", [&] { flip(20); }},
      {"a digest digit changed", [&] { flip(header - 10 - std::to_string(good.size() - header).size()); }},
      {"another format version", [&] { WriteAll(path, "kesto-patterns 2" + good.substr(16)); }},
      {"another list's file", [&] { WriteAll(path, foreign); }},
      {"a checked header over bytes that are no database", [&] { WriteAll(path, unusable); }},
      {"a directory in its place",
       [&] {
         // The file must go before a directory can take its name. The entry inside keeps the
         // directory from being empty, so a plain remove cannot clear it away.
         fs::remove(path);
         fs::create_directories(path + "/inside");
       }},
  };
  // Each round damages the file, expects a compile with unchanged answers, then expects the same
  // bytes as before to be stored. That last check relies on compiling one list twice giving
  // identical bytes.
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    damage.apply();
    auto rebuilt = Build(defs, CacheDir());
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(OriginOf(*rebuilt), MatcherOrigin::kCompiled);
    EXPECT_EQ(Answers(*rebuilt), want);
    if (fs::is_directory(path)) {
      // Cannot be replaced; the next build compiles again, still without failing.
      fs::remove_all(path);
      continue;
    }
    // Stored again, sound: the next build uses it.
    EXPECT_EQ(ReadAll(path), good);
    auto warm = Build(defs, CacheDir());
    ASSERT_NE(warm, nullptr);
    EXPECT_EQ(OriginOf(*warm), MatcherOrigin::kCache);
  }
}

// An engine left to make its matcher on the first read loads nothing before: a file it
// skips unread does not make it either. Scans from several threads at once then make it
// once and answer as an engine made at once; a cache found damaged or missing then is
// compiled and stored again, as at once.
TEST_F(PatternCacheTest, AMatcherMadeOnTheFirstReadAnswersTheSameFromEveryThread) {
  const model::Definitions defs = PatternSet(Patterns());
  const std::vector<std::string> want = Uncached(defs);
  const std::string path = CachePath(Patterns());
  // Serves twice: it stores the cache file the cases start from, and its rule image is what the
  // engines below are made from.
  auto at_once = Build(defs, CacheDir());
  ASSERT_NE(at_once, nullptr);
  const std::string good = ReadAll(path);
  ASSERT_FALSE(good.empty());

  struct Case {
    std::string name;
    std::function<void()> damage;
    MatcherOrigin origin;
  };
  // The cases share one file. Each round ends by checking that the good bytes are back, which is
  // also the state the next case starts from.
  const std::vector<Case> cases = {
      {"a warm cache", [] {}, MatcherOrigin::kCache},
      {"a damaged cache", [&] { WriteAll(path, good.substr(0, good.size() / 2)); }, MatcherOrigin::kCompiled},
      {"no cache file", [&] { fs::remove(path); }, MatcherOrigin::kCompiled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto lazy = NewFromImage(at_once->rule_image(), CacheDir(), MatcherWhen::kFirstRead);
    ASSERT_TRUE(lazy.ok()) << lazy.error().text();
    const Engine& engine = **lazy;
    EXPECT_FALSE(MatcherMade(engine));
    // The path is the temporary directory itself, which the scan skips, so no matcher should exist
    // after it.
    EXPECT_TRUE(engine.ScanContext(Context(), dir_.path().string()).error().Is(ErrSkipped()));
    EXPECT_FALSE(MatcherMade(engine));

    constexpr size_t kThreads = 8;
    // Sized before any thread starts, so each thread writes only its own element and no lock is
    // needed.
    std::vector<std::vector<std::string>> answers(kThreads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] { answers[i] = Answers(engine); });
    }
    // All threads must have ended before the answers are read.
    for (std::thread& thread : threads) thread.join();
    for (const auto& got : answers) EXPECT_EQ(got, want);
    EXPECT_TRUE(MatcherMade(engine));
    EXPECT_EQ(OriginOf(engine), c.origin);
    EXPECT_EQ(ReadAll(path), good);
  }
}

TEST_F(PatternCacheTest, ACacheThatCannotBeWrittenDoesNotFailTheBuild) {
  const model::Definitions defs = PatternSet(Patterns());
  const std::string want_file = dir_.WriteFile("state/not-a-directory", "plain file");
  const std::vector<std::string> want = Uncached(defs);
  // Running as root, permission bits would not stop the write: a path through a regular
  // file does, at the directory's creation and at the open alike.
  for (const std::string& cache_dir : {want_file, want_file + "/below"}) {
    SCOPED_TRACE(cache_dir);
    // The second round must compile again, since the first had nowhere to store its result.
    for (int round = 0; round < 2; ++round) {
      auto engine = Build(defs, cache_dir);
      ASSERT_NE(engine, nullptr);
      EXPECT_EQ(OriginOf(*engine), MatcherOrigin::kCompiled);
      EXPECT_EQ(Answers(*engine), want);
    }
  }
  EXPECT_EQ(ReadAll(want_file), "plain file");
}

TEST_F(PatternCacheTest, OnlyTheCurrentListsFileIsKept) {
  const std::vector<std::string> first = {"first-list-pattern"};
  // Shares a pattern with the first list, yet counts as a different list with its own file.
  const std::vector<std::string> second = {"second-list-pattern", "first-list-pattern"};
  ASSERT_NE(Build(PatternSet(first), CacheDir()), nullptr);
  // Written after the first build, so the later builds have a stranger's file beside their own
  // that they must leave alone.
  const std::string unrelated = dir_.WriteFile("state/pattern-cache/notes.txt", "not a cache file");
  EXPECT_EQ(CacheFiles(CacheDir()), (std::vector<std::string>{PatternKey(first) + ".hsdb", "notes.txt"}));

  ASSERT_NE(Build(PatternSet(second), CacheDir()), nullptr);
  EXPECT_EQ(CacheFiles(CacheDir()), (std::vector<std::string>{PatternKey(second) + ".hsdb", "notes.txt"}));

  // A set without pattern rules keeps no file at all.
  model::Definitions digests_only;
  digests_only.sequence = 1;
  digests_only.rules = {model::Rule{"d", "n", std::string(64, 'a'), ""}};
  auto engine = Build(digests_only, CacheDir());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(OriginOf(*engine), MatcherOrigin::kNone);
  // The second list's file is gone although this build made no matcher, so clearing old files does
  // not depend on storing a new one.
  EXPECT_EQ(CacheFiles(CacheDir()), (std::vector<std::string>{"notes.txt"}));
}

TEST(PatternKey, DependsOnEveryPatternItsLengthAndOrder) {
  const std::string base = PatternKey({"abcdefgh", "ijklmnop"});
  EXPECT_EQ(base.size(), 64u);
  // Equal lists must give equal keys, or no later process would find the stored file.
  EXPECT_EQ(PatternKey({"abcdefgh", "ijklmnop"}), base);
  EXPECT_NE(PatternKey({"ijklmnop", "abcdefgh"}), base);
  EXPECT_NE(PatternKey({"abcdefgh", "ijklmnoq"}), base);
  // The same bytes cut elsewhere.
  EXPECT_NE(PatternKey({"abcdefghi", "jklmnop"}), base);
  EXPECT_NE(PatternKey({"abcdefgh"}), base);
}

}  // namespace
}  // namespace kesto::engine
