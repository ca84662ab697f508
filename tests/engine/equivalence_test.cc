// The fast matcher against the window rule written out directly, on random files and
// random pattern sets built to hit the hard cases: occurrences across read boundaries,
// overlapping and nested patterns, shared prefixes, duplicates, zero-led patterns.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "engine/engine.h"
#include "engine/internal/matcher.h"
#include "support/temp_dir.h"

namespace kesto::engine {
namespace {

using kesto::testing::TempDir;

// prefix followed by n in decimal; built by appending, which keeps GCC 12 at -O3 from a
// false -Wrestrict warning on operator+ with a one-character literal.
std::string Numbered(std::string_view prefix, size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// The window rule as written: each read of 65,536 bytes (the last one shorter) forms a
// window of the previous window's last `overlap` bytes followed by the read; the patterns
// are tried in list order and the first that occurs in the first window with any
// occurrence decides. Returns the pattern's index or -1.
int ReferenceMatch(const std::string& content, const std::vector<std::string>& patterns) {
  size_t overlap = 0;
  for (const auto& p : patterns) overlap = std::max(overlap, p.size() - 1);
  std::string tail;
  for (size_t offset = 0; offset < content.size(); offset += kReadBytes) {
    std::string window = tail + content.substr(offset, kReadBytes);
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (window.find(patterns[i]) != std::string::npos) return static_cast<int>(i);
    }
    tail = window.size() > overlap ? window.substr(window.size() - overlap) : window;
    if (overlap == 0) tail.clear();
  }
  return -1;
}

// The window answer alone: the smallest index of a pattern occurring in window.
int ReferenceWindow(const std::string& window, const std::vector<std::string>& patterns) {
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (window.find(patterns[i]) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  size_t Uniform(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string Bytes(size_t n, int alphabet) {
    std::string s(n, '\0');
    static const std::string kSmall(
        "\0\x01"
        "ab",
        4);
    for (char& c : s) {
      if (alphabet == 0) {
        c = static_cast<char>(Uniform(0, 255));
      } else if (alphabet == 1) {
        c = kSmall[Uniform(0, kSmall.size() - 1)];
      } else {
        c = Chance(0.97) ? '\0' : static_cast<char>(Uniform(0, 255));
      }
    }
    return s;
  }

  size_t FileSize() {
    switch (Uniform(0, 6)) {
      case 0:
        return Uniform(0, 64);
      case 1:
        return Uniform(0, 4'096);
      case 2:
        return kReadBytes + Uniform(0, 200) - 100;
      case 3:
        return 2 * kReadBytes + Uniform(0, 2'000) - 1'000;
      case 4:
        return Uniform(kReadBytes, 5 * kReadBytes);
      default:
        return Uniform(0, 3 * kReadBytes);
    }
  }

  std::string Content() { return Bytes(FileSize(), static_cast<int>(Uniform(0, 2))); }

  // A pattern of the allowed lengths, of one of the shapes that make matchers slip.
  std::string Pattern(const std::string& content, const std::vector<std::string>& earlier, size_t max_len) {
    const size_t len = Uniform(kMinPatternBytes, max_len);
    const size_t shape = Uniform(0, 8);
    if (shape <= 1 && content.size() >= len) {  // taken from the file somewhere
      return content.substr(Uniform(0, content.size() - len), len);
    }
    if (shape == 2 && content.size() > kReadBytes + len) {  // across a read boundary
      const size_t boundaries = content.size() / kReadBytes;
      const size_t boundary = kReadBytes * Uniform(1, boundaries);
      const size_t start = boundary - Uniform(1, len - 1);
      if (start + len <= content.size()) return content.substr(start, len);
    }
    if (shape == 3 && !earlier.empty()) {  // nested inside an earlier pattern
      const std::string& outer = earlier[Uniform(0, earlier.size() - 1)];
      const size_t inner = Uniform(kMinPatternBytes, outer.size());
      return outer.substr(Uniform(0, outer.size() - inner), inner);
    }
    if (shape == 4 && !earlier.empty()) {  // an earlier pattern grown on either side
      std::string p = earlier[Uniform(0, earlier.size() - 1)];
      const std::string extra = Bytes(Uniform(1, 16), 1);
      p = Chance(0.5) ? extra + p : p + extra;
      if (p.size() > max_len) p.resize(max_len);
      return p;
    }
    if (shape == 5 && !earlier.empty()) {  // a shared prefix, another ending
      const std::string& other = earlier[Uniform(0, earlier.size() - 1)];
      std::string p = other.substr(0, Uniform(1, other.size()));
      p += Bytes(std::max<size_t>(1, kMinPatternBytes > p.size() ? kMinPatternBytes - p.size() : 1), 0);
      if (p.size() > max_len) p.resize(max_len);
      return p;
    }
    if (shape == 6 && !earlier.empty() && Chance(0.3)) return earlier[Uniform(0, earlier.size() - 1)];
    if (shape == 7) {  // led by zero bytes
      std::string p = std::string(Uniform(1, 3), '\0');
      if (content.size() >= len) {
        p += content.substr(Uniform(0, content.size() - len), len - p.size());
      } else {
        p += Bytes(len - p.size(), 1);
      }
      return p;
    }
    return Bytes(len, static_cast<int>(Uniform(0, 1)));
  }

  std::vector<std::string> Patterns(const std::string& content, size_t count, size_t max_len,
                                    bool allow_zero_lead) {
    std::vector<std::string> patterns;
    while (patterns.size() < count) {
      std::string p = Pattern(content, patterns, max_len);
      if (!allow_zero_lead && p[0] == '\0') p[0] = 'z';
      patterns.push_back(std::move(p));
    }
    // Most sets should usually match somewhere; shuffle so the earliest rule is not always
    // the first one made.
    std::shuffle(patterns.begin(), patterns.end(), rng_);
    return patterns;
  }

 private:
  std::mt19937_64 rng_;
};

model::Definitions DefsFor(const std::vector<std::string>& patterns) {
  model::Definitions defs;
  defs.sequence = 1;
  for (size_t i = 0; i < patterns.size(); ++i) {
    defs.rules.push_back(model::Rule{Numbered("p", i), Numbered("n", i), "", HexLower(patterns[i])});
  }
  return defs;
}

TEST(Equivalence, MatcherAnswersEachWindowLikeTheRule) {
  Generator gen(20250501);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string window = gen.Bytes(gen.Uniform(0, 70'000), static_cast<int>(gen.Uniform(0, 2)));
    const size_t max_len = gen.Chance(0.2) ? kMaxPatternBytes : 64;
    const auto patterns = gen.Patterns(window, gen.Uniform(1, 48), max_len, round % 2 == 0);
    auto matcher = Matcher::Compile(patterns);
    ASSERT_TRUE(matcher.ok()) << matcher.error().text();
    auto scratch = (*matcher)->NewScratch();
    ASSERT_TRUE(scratch.ok());
    auto got = (*matcher)->FirstPattern(window, *scratch);
    ASSERT_TRUE(got.ok()) << got.error().text();
    const int want = ReferenceWindow(window, patterns);
    EXPECT_EQ(*got == Matcher::kNone ? -1 : static_cast<int>(*got), want);
  }
}

TEST(Equivalence, LiteralAndExpressionCompilationAgree) {
  // The same set, once without and once with a zero-led pattern appended last (which
  // switches the compilation to expressions): every window that does not contain the
  // extra pattern gets the same answer from both.
  Generator gen(77);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string window = gen.Bytes(gen.Uniform(0, 20'000), static_cast<int>(gen.Uniform(0, 1)));
    auto patterns = gen.Patterns(window, gen.Uniform(1, 32), 64, false);
    auto literal = Matcher::Compile(patterns);
    // 17 bytes: the trailing NUL belongs to the pattern.
    patterns.push_back(std::string("\0\xff\xfe\xfd\xfc\xfb\xfa\xf9unlikely\0", 17));
    auto expressions = Matcher::Compile(patterns);
    ASSERT_TRUE(literal.ok() && expressions.ok());
    EXPECT_FALSE((*literal)->compiled_as_expressions());
    EXPECT_TRUE((*expressions)->compiled_as_expressions());
    auto s1 = (*literal)->NewScratch();
    auto s2 = (*expressions)->NewScratch();
    ASSERT_TRUE(s1.ok() && s2.ok());
    auto a = (*literal)->FirstPattern(window, *s1);
    auto b = (*expressions)->FirstPattern(window, *s2);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
  }
}

void CheckFiles(uint64_t seed, int rounds, size_t max_patterns, size_t long_every) {
  Generator gen(seed);
  TempDir dir;
  int detected = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const std::string content = gen.Content();
    const size_t max_len =
        long_every != 0 && round % static_cast<int>(long_every) == 0 ? kMaxPatternBytes : 64;
    const auto patterns = gen.Patterns(content, gen.Uniform(1, max_patterns), max_len, true);
    const int want = ReferenceMatch(content, patterns);
    if (want >= 0) ++detected;
    const std::string path = dir.WriteFile(Numbered("f", static_cast<size_t>(round % 4)), content);
    auto engine = New(DefsFor(patterns));
    ASSERT_TRUE(engine.ok()) << engine.error().text();
    auto finding = (*engine)->ScanContext(Context(), path);
    ASSERT_TRUE(finding.ok()) << finding.error().text();
    EXPECT_EQ(finding->rule_id, want < 0 ? "" : Numbered("p", static_cast<size_t>(want)));
    EXPECT_EQ(finding->name, want < 0 ? "" : Numbered("n", static_cast<size_t>(want)));
    EXPECT_EQ(finding->size, static_cast<int64_t>(content.size()));
  }
  // The sets are built to match more often than not, so both outcomes are exercised.
  if (rounds >= 20) {
    EXPECT_GT(detected, rounds / 4);
    EXPECT_LT(detected, rounds);
  }
}

TEST(Equivalence, EngineAgreesWithTheWindowRuleOnRandomFiles) { CheckFiles(1, 160, 40, 5); }

TEST(Equivalence, EngineAgreesWithFullPatternSets) { CheckFiles(2, 4, kMaxPatterns, 2); }

}  // namespace
}  // namespace kesto::engine
