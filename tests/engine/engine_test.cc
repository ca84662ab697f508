/*
 * Tests the engine that looks for digest and byte-pattern rules in files, and the queue that runs
 * its scans on worker threads. Small helpers make rules and definitions, MustBuild compiles them,
 * and the tests compare the resulting findings with digests computed in one shot. ScanWithHooks
 * runs test code at fixed points inside a scan, which is how files are replaced, extended or
 * cancelled at a known moment. The queue tests take the results of direct ScanContext calls as the
 * reference, so both routes must agree file by file and in order.
 */
#include "engine/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "engine/internal/seams.h"
#include "engine/scan_queue.h"
#include "secure/files.h"
#include "support/temp_dir.h"

namespace kesto::engine {
namespace {

using kesto::testing::TempDir;

// The SHA-256 of zero bytes. It serves both as the digest expected for an empty file and as the
// digest of a rule that should match one.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// prefix followed by n in decimal; built by appending, which keeps GCC 12 at -O3 from a
// false -Wrestrict warning on operator+ with a one-character literal.
std::string Numbered(std::string_view prefix, size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// The one-shot digest, next to the engine's streaming one.
std::string Sha256Hex(std::string_view bytes) { return secure::Hash(bytes); }

// Takes raw bytes and converts them to hex, so a pattern that is not valid hex has to be put in a
// model::Rule directly. An empty name is replaced by a default, so the case of a rule without a
// name also builds its Rule by hand.
model::Rule PatternRule(std::string id, std::string_view bytes, std::string name = "") {
  // This has to come before the return statement, which moves the ID away.
  if (name.empty()) name = "name-" + id;
  return model::Rule{std::move(id), std::move(name), "", HexLower(bytes)};
}

// Unlike PatternRule, this stores the digest text as given, which lets the cases below pass wrong
// lengths, other letter case and non-hex digits.
model::Rule DigestRule(std::string id, std::string digest_hex, std::string name = "") {
  if (name.empty()) name = "name-" + id;
  return model::Rule{std::move(id), std::move(name), std::move(digest_hex), ""};
}

// The sequence defaults to 1 because 0 is rejected, and most cases want to be judged on their
// rules alone.
model::Definitions Defs(std::vector<model::Rule> rules, uint64_t sequence = 1) {
  model::Definitions d;
  d.sequence = sequence;
  d.rules = std::move(rules);
  return d;
}

// A function that returns a value cannot use ASSERT, so a failed build is recorded with EXPECT and
// null is returned. A caller that checks for null stops there with the build error already in the
// log.
std::unique_ptr<Engine> MustBuild(const model::Definitions& defs) {
  auto engine = New(defs);
  EXPECT_TRUE(engine.ok()) << engine.error().text();
  return engine.ok() ? std::move(*engine) : nullptr;
}

// A distinct 32-byte digest for index i, as hex.
std::string FakeDigest(size_t i) { return Sha256Hex("digest-" + std::to_string(i)); }

// A distinct pattern of 8 to 64 bytes for index i.
std::string FakePattern(size_t i) {
  // The dash after the index keeps patterns such as 1 and 12 apart whatever the padding. For i =
  // 56 the 11 bytes "pattern-56-" are filled up with 'e' to 8 + 56 = 64 bytes; for i = 0 the
  // 10-byte text is already longer than the 8 asked for and stays as it is.
  std::string p = "pattern-" + std::to_string(i) + "-";
  while (p.size() < 8 + i % 57) p += static_cast<char>('a' + i % 26);
  return p;
}

// ---------------------------------------------------------------------------------------
// Building: the rule checks, in New and in Validate alike.

struct BuildCase {
  std::string name;
  model::Definitions defs;
  std::string error;  // empty: accepted
};

// Each limit appears as a pair, the last accepted value and the first refused one, so a comparison
// that is off by one fails exactly one case.
std::vector<BuildCase> BuildCases() {
  std::vector<BuildCase> cases;
  const std::string p8 = "12345678";
  const std::string d = FakeDigest(0);

  cases.push_back({"no rules", Defs({}), ""});
  cases.push_back({"sequence 0", Defs({}, 0), "invalid sequence or rule count"});
  {
    std::vector<model::Rule> rules;
    for (size_t i = 0; i < kMaxRules; ++i) {
      const std::string id = Numbered("r", i);
      // Patterns have a lower cap of their own, so only the first 1,024 rules are patterns and the
      // other 8,976 are digests. That way the total alone decides the case.
      rules.push_back(i < kMaxPatterns ? PatternRule(id, FakePattern(i)) : DigestRule(id, FakeDigest(i)));
    }
    cases.push_back({"10000 rules", Defs(rules), ""});
    // The extra rule is a digest, which keeps the pattern count at its cap and leaves the total as
    // the only thing wrong.
    rules.push_back(DigestRule("extra", FakeDigest(kMaxRules)));
    cases.push_back({"10001 rules", Defs(rules), "invalid sequence or rule count"});
  }
  {
    std::vector<model::Rule> rules;
    for (size_t i = 0; i < kMaxPatterns; ++i) rules.push_back(PatternRule(Numbered("p", i), FakePattern(i)));
    cases.push_back({"1024 patterns", Defs(rules), ""});
    // The 1,025th pattern, with digest rules before, between and after.
    std::vector<model::Rule> mixed;
    // Alternating the kinds gives 2,048 rules with 1,024 patterns, far below the total limit. This
    // tells a count of patterns from a count of positions in the list.
    for (size_t i = 0; i < kMaxPatterns; ++i) {
      mixed.push_back(DigestRule(Numbered("d", i), FakeDigest(i)));
      mixed.push_back(rules[i]);
    }
    // Indexes 5000 and 5001 lie outside the loop above, so these digests differ from the ones
    // already in the list.
    mixed.push_back(DigestRule("before", FakeDigest(5000)));
    mixed.push_back(PatternRule("one-too-many", "0123456789"));
    mixed.push_back(DigestRule("after", FakeDigest(5001)));
    cases.push_back({"1025th pattern among digests", Defs(mixed), "at most 1024 byte patterns"});
  }
  // IDs share one space across both kinds: a digest rule may not reuse the ID of a pattern rule.
  cases.push_back({"same ID twice", Defs({PatternRule("a", p8), DigestRule("a", d)}),
                   "invalid or duplicate rule ID/name"});
  // Names, unlike IDs, may repeat.
  cases.push_back(
      {"same name, other IDs", Defs({PatternRule("a", p8, "same"), DigestRule("b", d, "same")}), ""});
  cases.push_back({"ID of 128 bytes", Defs({PatternRule(std::string(128, 'i'), p8)}), ""});
  cases.push_back({"ID of 129 bytes", Defs({PatternRule(std::string(129, 'i'), p8)}),
                   "invalid or duplicate rule ID/name"});
  cases.push_back({"empty ID", Defs({PatternRule("", p8)}), "invalid or duplicate rule ID/name"});
  cases.push_back({"name of 256 bytes", Defs({PatternRule("a", p8, std::string(256, 'n'))}), ""});
  cases.push_back({"name of 257 bytes", Defs({PatternRule("a", p8, std::string(257, 'n'))}),
                   "invalid or duplicate rule ID/name"});
  cases.push_back(
      {"empty name", Defs({model::Rule{"a", "", "", HexLower(p8)}}), "invalid or duplicate rule ID/name"});
  // A rule is either a digest or a pattern; both and neither give the same error, which names the
  // rule.
  cases.push_back({"both kinds", Defs({model::Rule{"r1", "n", d, HexLower(p8)}}),
                   "rule r1 needs exactly one SHA256 or hex pattern"});
  cases.push_back({"neither kind", Defs({model::Rule{"r1", "n", "", ""}}),
                   "rule r1 needs exactly one SHA256 or hex pattern"});
  {
    std::string upper = d;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cases.push_back({"upper-case digest", Defs({DigestRule("r1", upper)}), ""});
  }
  // Both wrong lengths are even, so 62 and 66 digits decode to 31 and 33 whole bytes and only a
  // check of the length can refuse them.
  cases.push_back({"62 digest digits", Defs({DigestRule("r1", d.substr(0, 62))}), "invalid SHA256 in r1"});
  cases.push_back({"66 digest digits", Defs({DigestRule("r1", d + "00")}), "invalid SHA256 in r1"});
  // The "g" takes the place of the first digit, so the length is still 64 and only the character
  // is wrong.
  cases.push_back({"non-hex digest", Defs({DigestRule("r1", "g" + d.substr(1))}), "invalid SHA256 in r1"});
  cases.push_back(
      {"7-byte pattern", Defs({PatternRule("r1", "1234567")}), "invalid pattern in r1 (8..1024 bytes)"});
  cases.push_back({"8-byte pattern", Defs({PatternRule("r1", p8)}), ""});
  cases.push_back({"1024-byte pattern", Defs({PatternRule("r1", std::string(1024, 'x'))}), ""});
  cases.push_back({"1025-byte pattern", Defs({PatternRule("r1", std::string(1025, 'x'))}),
                   "invalid pattern in r1 (8..1024 bytes)"});
  // The 8 bytes give 16 valid digits, and the extra one makes 17, which does not divide into
  // bytes.
  cases.push_back({"odd hex digits", Defs({model::Rule{"r1", "n", "", HexLower(p8) + "a"}}),
                   "invalid pattern in r1 (8..1024 bytes)"});
  // The two bad characters keep the digit count even and the length within range, so they are the
  // only reason to refuse the pattern.
  cases.push_back({"non-hex pattern", Defs({model::Rule{"r1", "n", "", "zz" + HexLower(p8)}}),
                   "invalid pattern in r1 (8..1024 bytes)"});
  // Sixteen digits are 8 bytes, so this is also a pattern of the shortest accepted length.
  cases.push_back({"upper-case pattern", Defs({model::Rule{"r1", "n", "", "DEADBEEFCAFEBABE"}}), ""});
  // The length 9 is given explicitly, because building the string from the bare literal would stop
  // at its leading NUL and give an empty pattern.
  cases.push_back({"zero-leading pattern", Defs({PatternRule("r1", std::string("\0abcdefgh", 9))}), ""});
  // The first invalid rule decides; nothing after it is looked at.
  cases.push_back({"first error wins", Defs({DigestRule("r1", "xyz"), PatternRule("r1", "short")}),
                   "invalid SHA256 in r1"});
  // Rules r2 and r3 are both invalid, and the expected text names r2, the first in list order.
  cases.push_back({"later rules unseen",
                   Defs({PatternRule("ok", p8), PatternRule("r2", "short"), model::Rule{"r3", "n", "", ""}}),
                   "invalid pattern in r2 (8..1024 bytes)"});
  return cases;
}

TEST(EngineBuild, RuleChecksInNewAndValidate) {
  for (const BuildCase& c : BuildCases()) {
    SCOPED_TRACE(c.name);
    auto engine = New(c.defs);
    // Validate sees the same definitions as New and must give the same verdict with the same
    // words, so that checking definitions in advance predicts whether they will build.
    const Error validated = Validate(c.defs);
    if (c.error.empty()) {
      EXPECT_TRUE(engine.ok()) << engine.error().text();
      EXPECT_TRUE(validated.ok()) << validated.text();
    } else {
      ASSERT_FALSE(engine.ok());
      EXPECT_EQ(engine.error().text(), c.error);
      EXPECT_EQ(validated.text(), c.error);
    }
  }
}

TEST(EngineBuild, CountsAndDigestReplacement) {
  const std::string d = FakeDigest(1);
  std::string upper = d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The pattern rule between the two digest rules shows that the replacement does not depend on
  // their being neighbours. Three rules leave one pattern and one digest.
  auto engine =
      MustBuild(Defs({DigestRule("first", d), PatternRule("p", "12345678"), DigestRule("second", upper)}));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->pattern_count(), 1u);
  EXPECT_EQ(engine->digest_count(), 1u);  // the same digest in another case is the same key
}

// ---------------------------------------------------------------------------------------
// Scanning: the cases the rules single out.

TEST(EngineScan, NoRulesGivesCleanWithDigest) {
  TempDir dir;
  const std::string content = "hello, world";
  const std::string path = dir.WriteFile("a.txt", content);
  auto engine = MustBuild(Defs({}));
  ASSERT_NE(engine, nullptr);
  auto finding = engine->ScanContext(Context(), path);
  ASSERT_TRUE(finding.ok()) << finding.error().text();
  EXPECT_EQ(finding->path, path);
  EXPECT_EQ(finding->sha256, Sha256Hex(content));
  EXPECT_EQ(finding->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(finding->name, "");
  EXPECT_EQ(finding->rule_id, "");
}

TEST(EngineScan, EmptyFile) {
  TempDir dir;
  const std::string path = dir.WriteFile("empty", "");
  auto clean = MustBuild(Defs({PatternRule("p", "12345678")}));
  auto finding = clean->ScanContext(Context(), path);
  ASSERT_TRUE(finding.ok()) << finding.error().text();
  EXPECT_EQ(finding->sha256, kEmptyDigest);
  EXPECT_EQ(finding->size, 0);
  EXPECT_EQ(finding->name, "");

  // Zero bytes can still match by digest, so an empty file must go through the digest lookup like
  // any other.
  auto listed = MustBuild(Defs({DigestRule("empty", kEmptyDigest, "Empty.File")}));
  finding = listed->ScanContext(Context(), path);
  ASSERT_TRUE(finding.ok()) << finding.error().text();
  EXPECT_EQ(finding->name, "Empty.File");
  EXPECT_EQ(finding->rule_id, "empty");
}

// The cases fix the order of precedence. A listed digest beats any pattern; otherwise the first
// window with a match decides, and within one window the rule that comes first in the definitions
// wins, not the earliest occurrence.
TEST(EngineScan, WhichRuleIsReported) {
  const std::string a = "AAAA-pattern-of-rule-A";
  const std::string b = "BBBB-pattern-of-rule-B";
  const std::string straddler = "straddles-the-first-read-boundary";
  struct Case {
    std::string name;
    std::string content;
    std::vector<model::Rule> extra;  // after the pattern rules
    std::string rule;                // expected rule ID, empty for clean
  };
  std::vector<Case> cases;
  {
    // A near the end, B in the first 64 KiB: the first window decides.
    std::string c(300'000, '.');
    c.replace(1000, b.size(), b);
    // In 300,000 bytes, A lands at 299,878 or later, in the fifth 64 KiB read, while B at 1,000 is
    // in the first. B is reported although A is the earlier rule.
    c.replace(c.size() - 100, a.size(), a);
    cases.push_back({"B first, A near the end", c, {}, "B"});
  }
  {
    // Both in the first window: the earlier rule wins wherever its occurrence lies.
    std::string c(300'000, '.');
    c.replace(10, b.size(), b);
    c.replace(60'000, a.size(), a);
    cases.push_back({"both in the first window", c, {}, "A"});
  }
  {
    std::string c(200'000, '.');
    // The text is 33 bytes long, so it starts at 65,520 with 16 bytes before the boundary and 17
    // after it. Neither read holds the whole text.
    c.replace(65'536 - straddler.size() / 2, straddler.size(), straddler);
    cases.push_back({"across byte 65,536", c, {}, "S"});
    // Its occurrence ends exactly at the boundary (in the first read), and begins exactly there.
    std::string first(200'000, '.');
    // It starts at 65,503, so its last byte is at 65,535, the last one of the first read.
    first.replace(65'536 - straddler.size(), straddler.size(), straddler);
    cases.push_back({"ending at byte 65,536", first, {}, "S"});
    std::string second(200'000, '.');
    second.replace(65'536, straddler.size(), straddler);
    cases.push_back({"starting at byte 65,536", second, {}, "S"});
  }
  {
    // A straddles the second read boundary while B sits in the third read.
    std::string c(300'000, '.');
    // A starts at 131,067, with 5 bytes in the second read and 17 in the third. It is complete
    // only in the third read, where B also lies, so rule order decides for A.
    c.replace(131'072 - 5, a.size(), a);
    c.replace(140'000, b.size(), b);
    cases.push_back({"A across the second boundary, B after", c, {}, "A"});
  }
  // Inside one read, wherever the occurrence lies, in a small file and in a large one.
  for (size_t at : {size_t{2'048}, size_t{4'096}, size_t{16'384}, size_t{32'768}, size_t{49'152},
                    size_t{65'536 + 16'384}}) {
    for (size_t size : {size_t{9'000}, size_t{200'000}}) {
      // Leaves out positions that do not fit: in the 9,000-byte file only 2,048 and 4,096 remain.
      if (at + straddler.size() > size) continue;
      std::string c(size, '.');
      // Starts 10 bytes before the position and ends 23 after it, so the occurrence spans it.
      c.replace(at - 10, straddler.size(), straddler);
      cases.push_back({"across byte " + std::to_string(at) + " of " + std::to_string(size), c, {}, "S"});
    }
  }
  {
    std::string c(100'000, '.');
    c.replace(50, a.size(), a);
    // The digest is taken after A has been put in, so both rules really match this content. The
    // digest rule stands last in the list and still wins, which shows that list order does not
    // decide between the two kinds.
    cases.push_back({"pattern and listed digest", c, {DigestRule("D", Sha256Hex(c), "Digest.Name")}, "D"});
  }
  cases.push_back({"clean", std::string(200'000, 'x'), {}, ""});

  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order A, B, S is what the expected results rely on: swapping A and B would change which
    // one wins when both are in the same window.
    std::vector<model::Rule> rules = {PatternRule("A", a), PatternRule("B", b), PatternRule("S", straddler)};
    rules.insert(rules.end(), c.extra.begin(), c.extra.end());
    auto engine = MustBuild(Defs(rules));
    ASSERT_NE(engine, nullptr);
    const std::string path = dir.WriteFile("case", c.content);
    auto finding = engine->ScanContext(Context(), path);
    ASSERT_TRUE(finding.ok()) << finding.error().text();
    EXPECT_EQ(finding->rule_id, c.rule);
    // Pattern rules carry the default name made from their ID, and only the digest rule has a name
    // of its own.
    EXPECT_EQ(finding->name, c.rule.empty() ? "" : (c.rule == "D" ? "Digest.Name" : "name-" + c.rule));
    EXPECT_EQ(finding->sha256, Sha256Hex(c.content));
    EXPECT_EQ(finding->size, static_cast<int64_t>(c.content.size()));
  }
}

TEST(EngineScan, UpperCaseDigestMatches) {
  TempDir dir;
  const std::string content = "listed by an upper-case digest";
  const std::string path = dir.WriteFile("f", content);
  std::string upper = Sha256Hex(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both rules hold the same digest, so only one entry can remain; the distinct names show which
  // rule it belongs to.
  auto engine = MustBuild(Defs({DigestRule("first", upper, "First"), DigestRule("last", upper, "Last")}));
  auto finding = engine->ScanContext(Context(), path);
  ASSERT_TRUE(finding.ok()) << finding.error().text();
  EXPECT_EQ(finding->rule_id, "last");  // the later rule for the same digest is the one kept
  EXPECT_EQ(finding->name, "Last");
}

TEST(EngineScan, ZeroLeadingPatternsAreFound) {
  // The count of 20 keeps the two leading NULs: 3 control bytes, a space, "zero-led", a space and
  // "pattern".
  const std::string zero_lead("\0\0\x01 zero-led pattern", 20);
  const std::string plain = "plain-pattern";
  std::string content(150'000, '\0');
  // The pattern starts 7 bytes before the first read boundary. The bytes around it are zeros too,
  // so the two zeros that open the pattern merge into a much longer run, and the match has to
  // start at the right place within it.
  content.replace(65'536 - 7, zero_lead.size(), zero_lead);
  TempDir dir;
  const std::string path = dir.WriteFile("f", content);
  auto engine = MustBuild(Defs({PatternRule("plain", plain), PatternRule("zero", zero_lead)}));
  ASSERT_NE(engine, nullptr);
  // Pins the form in which these rules were compiled, so that the scan below is known to exercise
  // it.
  EXPECT_TRUE(CompiledAsExpressions(*engine));
  auto finding = engine->ScanContext(Context(), path);
  ASSERT_TRUE(finding.ok()) << finding.error().text();
  EXPECT_EQ(finding->rule_id, "zero");
}

// A pattern that straddles a read boundary is found, as is one at the file's first and
// last bytes and one anywhere inside a read (here at each quarter of the first read).
TEST(EngineScan, PatternsAcrossReadBoundariesAreFound) {
  const std::string pattern = "straddling-pattern-0123456789-abcdefghij";  // 40 bytes
  // A longer second rule sets the overlap, the bytes of one window carried into the next.
  const std::string long_pattern(700, 'L');
  // Three full reads and a short one of 123 bytes, so the "last byte" place lies in a read that
  // does not fill the buffer.
  const size_t size = 3 * kReadBytes + 123;
  std::vector<std::pair<std::string, size_t>> places = {{"first byte", 0},
                                                        {"last byte", size - pattern.size()}};
  for (size_t i = 1; i < 4; ++i) {
    const size_t quarter = i * kReadBytes / 4;
    // The last byte falls exactly on the quarter: the 40 bytes run from quarter - 39 to quarter.
    places.push_back({Numbered("ends at quarter ", i), quarter + 1 - pattern.size()});
    places.push_back({Numbered("across quarter ", i), quarter - pattern.size() / 2});
    // Here only the first byte lies before the quarter, the opposite extreme from the place that
    // ends on it.
    places.push_back({Numbered("starts one byte before quarter ", i), quarter - 1});
  }
  places.push_back({"across the first read boundary", kReadBytes - pattern.size() / 2});
  places.push_back({"ends at the second read's first byte", kReadBytes + 1 - pattern.size()});
  // One byte falls in the second read and the other 39 in the third, so a match depends on that
  // single byte being carried over.
  places.push_back({"across the second read boundary", 2 * kReadBytes - 1});
  TempDir dir;
  auto engine = MustBuild(Defs({PatternRule("long", long_pattern), PatternRule("straddling", pattern)}));
  ASSERT_NE(engine, nullptr);
  for (const auto& place : places) {
    SCOPED_TRACE(place.first);
    std::string content(size, 'x');
    content.replace(place.second, pattern.size(), pattern);
    const std::string path = dir.WriteFile(Numbered("at-", place.second), content);
    auto finding = engine->ScanContext(Context(), path);
    ASSERT_TRUE(finding.ok()) << finding.error().text();
    // The long rule comes first but does not occur in the content, so it affects the window
    // overlap and not the result.
    EXPECT_EQ(finding->rule_id, "straddling");
  }
}

// A sparse file of the given size: reads as zeros without taking the space.
std::string SparseFile(const TempDir& dir, const std::string& name, int64_t size) {
  const std::string path = dir.WriteFile(name, "");
  // Growing a file this way adds zeros, which is why the rules used with these files must not
  // match zeros.
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
  return path;
}

TEST(EngineScan, SizeLimit) {
  TempDir dir;
  // A file of exactly the limit is still scanned in full; one byte more is refused.
  const std::string exact = SparseFile(dir, "exact", kMaxFileBytes);
  const std::string over = SparseFile(dir, "over", kMaxFileBytes + 1);
  auto engine = MustBuild(Defs({PatternRule("p", "not-in-zeros")}));
  ASSERT_NE(engine, nullptr);

  auto finding = engine->ScanContext(Context(), exact);
  ASSERT_TRUE(finding.ok()) << finding.error().text();
  EXPECT_EQ(finding->size, kMaxFileBytes);
  // The digest of kMaxFileBytes zero bytes, so a change to that limit needs a new value here.
  EXPECT_EQ(finding->sha256, "3b6a07d0d404fab4e23b6d34bc6696a6a312dd92821332385e5af7c01c421351");

  int opened = 0;
  int reads = 0;
  // The first hook runs after the metadata check and the second after a read; counting their calls
  // shows how far the scan got.
  ScanHooks hooks{[&] { ++opened; }, [&](int64_t) { ++reads; }};
  auto skipped = ScanWithHooks(*engine, Context(), over, hooks);
  ASSERT_FALSE(skipped.ok());
  EXPECT_TRUE(skipped.error().Is(ErrSkipped()));
  EXPECT_EQ(skipped.error().text(), "not a regular file or exceeds scan size limit");
  EXPECT_EQ(opened, 0);  // refused by the metadata check, before the open
  EXPECT_EQ(reads, 0);
}

TEST(EngineScan, GrowingPastTheLimitWhileReadIsSkipped) {
  TempDir dir;
  // The file starts exactly at the limit, so it passes the check on its metadata and can only go
  // over while it is being read.
  const std::string path = SparseFile(dir, "grows", kMaxFileBytes);
  auto engine = MustBuild(Defs({}));
  ScanHooks hooks;
  hooks.after_read = [&](int64_t bytes) {
    if (bytes == static_cast<int64_t>(kReadBytes)) {
      // The 8 appended bytes take the file over the limit. The outcome is then ErrSkipped, whereas
      // growth that stays below the limit, as in the next test, is reported as a change.
      std::ofstream(path, std::ios::binary | std::ios::app) << "one more";
    }
  };
  auto result = ScanWithHooks(*engine, Context(), path, hooks);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrSkipped()));
}

TEST(EngineScan, AppendedDuringScan) {
  TempDir dir;
  // The small file is read whole before the hook appends to it, while the large one still has
  // reads to come. Both must be noticed.
  for (size_t size : {size_t{1000}, size_t{300'000}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string path = dir.WriteFile("appended", std::string(size, 'a'));
    auto engine = MustBuild(Defs({PatternRule("p", "12345678")}));
    bool appended = false;
    ScanHooks hooks;
    hooks.after_read = [&](int64_t) {
      // The hook runs after further reads as well; the flag limits it to one append, so the file
      // does not keep growing ahead of the reader.
      if (appended) return;
      appended = true;
      std::ofstream(path, std::ios::binary | std::ios::app) << "appended while being read";
    };
    auto result = ScanWithHooks(*engine, Context(), path, hooks);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "file changed during scan");
  }
}

TEST(EngineScan, RewrittenInPlaceDuringScan) {
  // Same size, new modification time: the "after" check still sees the change.
  TempDir dir;
  const std::string path = dir.WriteFile("rewritten", std::string(200'000, 'a'));
  auto engine = MustBuild(Defs({}));
  ScanHooks hooks;
  hooks.after_read = [&](int64_t bytes) {
    if (bytes != static_cast<int64_t>(kReadBytes)) return;
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file and change its size, which is not the case under test.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(10);
    out << "changed";
    // Closing flushes the write now. Left to the destructor, it would happen after utimensat and
    // replace the time set there.
    out.close();
    // Make sure the time differs even on a coarse clock.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Entry 0 is the access time, put back as it was, and entry 1 the modification time, moved
    // five seconds ahead.
    times[1].tv_sec += 5;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto result = ScanWithHooks(*engine, Context(), path, hooks);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "file changed during scan");
}

TEST(EngineScan, WhatIsNotARegularFileIsSkipped) {
  TempDir dir;
  // The target contains the rule's pattern, so a scan that followed the link would return a
  // finding and not the expected skip.
  const std::string target = dir.WriteFile("target", "some content 12345678");
  ASSERT_EQ(::symlink(target.c_str(), dir.Join("link").c_str()), 0);
  // The link itself exists although its target does not, so it is skipped as a link and is not a
  // not-found error.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dir.Join("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.Join("subdir"));
  auto engine = MustBuild(Defs({PatternRule("p", "12345678")}));
  for (const char* name : {"link", "dangling", "fifo", "subdir"}) {
    SCOPED_TRACE(name);
    auto result = engine->ScanContext(Context(), dir.Join(name));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(ErrSkipped()));
  }
  // A missing path is the platform's not-found error, unchanged.
  auto missing = engine->ScanContext(Context(), dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text();
  EXPECT_FALSE(missing.error().Is(ErrSkipped()));
}

TEST(EngineScan, SkippedIsRecognisedThroughWrapping) {
  TempDir dir;
  auto engine = MustBuild(Defs({}));
  auto result = engine->ScanContext(Context(), dir.path().string());
  ASSERT_FALSE(result.ok());
  // Two layers of wrapping, so the check has to walk the whole chain and not just look one level
  // down.
  const Error wrapped = Error::Wrap("scan " + dir.path().string(), Error::Wrap("inner", result.error()));
  EXPECT_TRUE(wrapped.Is(ErrSkipped()));
  EXPECT_FALSE(Error::Message(ErrSkipped().text()).Is(ErrSkipped()));  // identity, not text
}

TEST(EngineScan, IdentityCheckAfterOpen) {
  TempDir dir;
  const std::string path = dir.WriteFile("file", "original content");
  const std::string other = dir.WriteFile("other", "replacement content");
  auto engine = MustBuild(Defs({}));
  struct Case {
    std::string name;
    std::function<void()> replace;
  };
  // The cases run in this order on the same path. The first moves "other" over it, and the second
  // removes that file and puts a directory in its place.
  const std::vector<Case> cases = {
      {"replaced by another file", [&] { std::filesystem::rename(other, path); }},
      {"replaced by a directory",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanHooks hooks;
    // The hook runs once the metadata has been taken, so what the scan then opens is no longer
    // what it examined. The two have to be compared for the swap to be noticed.
    hooks.after_metadata = c.replace;
    auto result = ScanWithHooks(*engine, Context(), path, hooks);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "file changed before scan");
  }
}

// Listing the directory opens a descriptor that is itself counted. It is there in each call, so
// counts can be compared with each other but are one too high taken alone.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(EngineScan, CancellationBeforeAndBetweenReads) {
  TempDir dir;
  // Large enough that more than three reads are needed, so the cancellation below comes in the
  // middle of the file.
  const std::string path = dir.WriteFile("big", std::string(1'000'000, 'c'));
  auto engine = MustBuild(Defs({PatternRule("p", "12345678")}));
  // Warm the pool of scan states so that descriptor counts compare like with like.
  ASSERT_TRUE(engine->ScanContext(Context(), path).ok());
  const int descriptors = OpenDescriptors();

  auto [cancelled, cancel] = Context().WithCancel();
  cancel();
  auto before = engine->ScanContext(cancelled, path);
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().Is(Context::Canceled()));
  // Equal counts show that the ended scan left no file open.
  EXPECT_EQ(OpenDescriptors(), descriptors);

  auto [ctx, cancel_scope] = Context().WithCancel();
  CancelScope& cancel_later = cancel_scope;  // clang 14 cannot capture a structured binding
  int reads = 0;
  ScanHooks hooks;
  hooks.after_read = [&](int64_t) {
    if (++reads == 3) cancel_later();
  };
  auto between = ScanWithHooks(*engine, ctx, path, hooks);
  ASSERT_FALSE(between.ok());
  EXPECT_TRUE(between.error().Is(Context::Canceled()));
  // The context is cancelled inside the third hook call, and a count of 3 shows that no fourth
  // read followed.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(OpenDescriptors(), descriptors);

  // The deadline is already one second in the past, so the scan ends at once, with an error
  // distinct from the one for cancellation.
  auto [expired, cancel_expired] = Context().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  auto late = engine->ScanContext(expired, path);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(Context::DeadlineExceeded()));

  // The engine is still good afterwards.
  auto again = engine->ScanContext(Context(), path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->sha256, Sha256Hex(std::string(1'000'000, 'c')));
}

TEST(EngineScan, OneEngineServesConcurrentScans) {
  TempDir dir;
  const std::string a = "pattern-A-here";
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (size_t i = 0; i < 6; ++i) {
    // Sizes run from 100,000 to 450,000 bytes, each file filled with its own letter. Scans that
    // mixed up their buffers or hash states would produce a wrong digest.
    std::string c(100'000 + i * 70'000, static_cast<char>('a' + i));
    // Only files with an even index contain the pattern, which is what the threads check for
    // below.
    if (i % 2 == 0) c.replace(c.size() - 50, a.size(), a);
    contents.push_back(c);
    paths.push_back(dir.WriteFile(Numbered("f", i), c));
  }
  auto engine = MustBuild(Defs({PatternRule("A", a)}));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Starting at t and stepping by round gives each thread its own order over the six files,
        // so different files are in progress together and the same one may be scanned twice at
        // once.
        const size_t i = static_cast<size_t>(t + round) % paths.size();
        auto f = engine->ScanContext(Context(), paths[i]);
        // The threads only count mismatches, and the test judges the total after joining them. The
        // counter is atomic because all four threads can add to it.
        if (!f.ok() || f->sha256 != Sha256Hex(contents[i]) || f->rule_id != (i % 2 == 0 ? "A" : ""))
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// What a finding or an error says, for comparing two ways of scanning the same file.
std::string Outcome(const Result<Finding>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  return r->path + " " + r->sha256 + " " + r->rule_id + " " + r->name + " " + std::to_string(r->size);
}

// Files of every kind the queue meets in a run: small and large, matching by pattern or by
// digest or not at all, skipped, missing, and the same file twice.
std::vector<std::string> MixedFiles(TempDir& dir, const std::string& pattern, const std::string& listed) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < 40; ++i) {
    // Mostly small files, a few of many reads.
    const size_t size = i % 9 == 4 ? 1'500'000 + i * 1'000 : 10 + i * 997;
    std::string content(size, static_cast<char>('a' + i % 26));
    // The count passed to replace is cut at the end of the string. File 0 has 10 bytes, so the
    // last 5 are replaced by the 13 bytes of "queue-pattern" and the file becomes 18 bytes long.
    if (i % 3 == 0) content.replace(size / 2, pattern.size(), pattern);
    paths.push_back(dir.WriteFile(Numbered("f", i), content));
  }
  paths.insert(paths.begin() + 5, dir.WriteFile("listed", listed));
  paths.insert(paths.begin() + 9, (dir.path() / "missing").string());
  std::filesystem::create_directory(dir.path() / "sub");
  paths.insert(paths.begin() + 13, (dir.path() / "sub").string());
  // Index 3 lies before the insertions, so it is still the numbered file 3, which contains the
  // pattern. The repeat must give the same finding as the first time.
  paths.push_back(paths[3]);
  return paths;
}

TEST(EngineScanQueue, SameAnswersInTheOrderAdded) {
  TempDir dir;
  const std::string pattern = "queue-pattern";
  const std::string listed = "a file listed by its digest";
  const std::vector<std::string> paths = MixedFiles(dir, pattern, listed);
  auto engine = MustBuild(Defs({PatternRule("p", pattern), DigestRule("d", Sha256Hex(listed))}));
  std::vector<std::string> expected;
  // Skipped and missing files are kept as error text, so the queue has to reproduce the errors as
  // well as the findings.
  for (const std::string& path : paths) expected.push_back(Outcome(engine->ScanContext(Context(), path)));

  // A window of one makes every Add wait for the previous file; larger ones let the
  // workers run ahead of the taker. With sizes given, the large files start before the
  // small ones that wait, and the results still come in the order added.
  for (const bool sized : {false, true}) {
    // Each window size gets a new queue over the same engine, so scan states left by one run are
    // also tried in the next.
    for (size_t window : {size_t{1}, size_t{3}, ScanQueue::kDefaultWindow}) {
      SCOPED_TRACE(std::to_string(window) + (sized ? ", sizes given" : ""));
      ScanQueue queue(*engine, Context(), window);
      std::vector<std::string> got;
      for (const std::string& path : paths) {
        while (queue.full()) got.push_back(Outcome(queue.Take()));
        std::error_code ec;
        const auto size = sized ? std::filesystem::file_size(path, ec) : 0;
        // The missing path sets ec, and 0 is passed instead of the meaningless size that file_size
        // then returns. The path is still added, because its error must appear in its place among
        // the results.
        queue.Add(path, ec ? 0 : static_cast<int64_t>(size));
        // Holds because the loop above takes results until the queue is no longer full, which
        // leaves room for this one.
        EXPECT_LE(queue.size(), window);
        while (auto ready = queue.TryTake()) got.push_back(Outcome(*ready));
      }
      while (queue.size() > 0) got.push_back(Outcome(queue.Take()));
      EXPECT_EQ(got, expected);
    }
  }
}

// Workers start as files wait with none free, never more than asked for: a queue that is
// given no file starts none, one given a file at a time (each taken before the next is
// added) needs one, and a burst of files may take them all.
TEST(EngineScanQueue, WorkersStartAsFilesWait) {
  TempDir dir;
  std::vector<std::string> paths;
  for (size_t i = 0; i < 40; ++i) paths.push_back(dir.WriteFile(Numbered("f", i), std::string(20'000, 'x')));
  auto engine = MustBuild(Defs({PatternRule("p", "12345678")}));
  std::vector<std::string> expected;
  for (const std::string& path : paths) expected.push_back(Outcome(engine->ScanContext(Context(), path)));
  struct Case {
    std::string name;
    size_t files;
    bool one_at_a_time;
    // An upper bound and not an exact count, since the number of workers started in a burst
    // depends on how fast the first ones become free.
    size_t most;
  };
  const std::vector<Case> cases = {
      {"no file", 0, false, 0},
      {"one file", 1, false, 1},
      {"files one at a time", 10, true, 1},
      {"a burst of files", 40, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanQueue queue(*engine, Context(), ScanQueueOptions{4, false});
    std::vector<std::string> got;
    for (size_t i = 0; i < c.files; ++i) {
      queue.Add(paths[i]);
      // Taking the result before the next Add leaves no file waiting, so the worker already
      // started can serve the next one.
      if (c.one_at_a_time) got.push_back(Outcome(queue.Take()));
    }
    while (queue.size() > 0) got.push_back(Outcome(queue.Take()));
    EXPECT_EQ(got,
              std::vector<std::string>(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(c.files)));
    EXPECT_LE(queue.workers_started(), c.most);
    // Checks both directions: no files means no workers, and at least one file means at least one
    // worker.
    EXPECT_EQ(queue.workers_started() == 0, c.files == 0);
  }
}

TEST(EngineScanQueue, CancellationEndsEveryFileStillWaiting) {
  TempDir dir;
  std::vector<std::string> paths;
  for (size_t i = 0; i < 20; ++i) paths.push_back(dir.WriteFile(Numbered("f", i), std::string(300'000, 'x')));
  // The engine is declared ahead of the queues below, so it outlives them and their workers.
  auto engine = MustBuild(Defs({PatternRule("p", "12345678")}));

  // Files added after the end of the context are not scanned: each gets its error.
  {
    auto [ctx, cancel] = Context().WithCancel();
    ScanQueue queue(*engine, ctx);
    queue.Add(paths[0]);
    // Taken before the cancellation, so this result is certain to be complete and shows that the
    // queue worked until then.
    auto first = queue.Take();
    ASSERT_TRUE(first.ok()) << first.error().text();
    cancel();
    for (size_t i = 1; i < paths.size(); ++i) queue.Add(paths[i]);
    // Cancelled files still take their place: one Take for each Add, with the context's error as
    // the result.
    for (size_t i = 1; i < paths.size(); ++i) {
      auto r = queue.Take();
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(Context::Canceled())) << r.error().text();
    }
  }

  // Cancelled while files are in progress: each result is complete or the context's error.
  {
    auto [ctx, cancel] = Context().WithCancel();
    ScanQueue queue(*engine, ctx);
    for (const std::string& path : paths) queue.Add(path);
    cancel();
    while (queue.size() > 0) {
      auto r = queue.Take();
      // How many files finish before the cancellation is seen depends on timing, so either outcome
      // is accepted, but a finding must cover the whole file.
      if (!r.ok()) {
        EXPECT_TRUE(r.error().Is(Context::Canceled())) << r.error().text();
      } else {
        EXPECT_EQ(r->size, 300'000);
      }
    }
  }

  // A queue dropped with files still waiting stops without scanning them.
  {
    ScanQueue dropped(*engine, Context());
    // Nothing is taken here, so the destructor at the end of the block has to end the workers
    // itself; if it waited for results to be collected, the test would hang.
    for (const std::string& path : paths) dropped.Add(path);
  }
}

}  // namespace
}  // namespace kesto::engine
