// The engine's flat rule image: what Pack writes Open reads back with the same answers,
// the last rule for a digest wins, and bytes of any other shape are refused.

#include "engine/internal/rule_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/internal/rules.h"
#include "secure/files.h"

namespace kesto::engine {
namespace {

// With every byte the same, digests sort by their fill value, which makes the order in the tests
// easy to see.
Digest DigestOf(unsigned char fill) {
  Digest d;
  d.fill(fill);
  return d;
}

RuleTables Tables() {
  RuleTables t;
  // The second pattern has an explicit length of 11 to keep its leading zero byte. The third is
  // 1,024 bytes long, the greatest length these tests expect to be accepted.
  t.patterns = {"first-pattern", std::string("\0zero-first", 11), std::string(1024, 'x')};
  // Labels go with patterns by position: label 1 belongs to pattern 1.
  t.pattern_labels = {{"p0", "Pattern.Zero"}, {"p1", "Pattern.One"}, {"p2", "Pattern.Two"}};
  // One less than the longest pattern: 1,024 - 1 = 1,023.
  t.overlap = 1023;
  // Out of order, with one digest twice: the later rule replaces the earlier.
  t.digests = {{DigestOf(0x90), {"d0", "Digest.Early"}},
               {DigestOf(0x10), {"d1", "Digest.Low"}},
               {DigestOf(0x90), {"d2", "Digest.Late"}},
               {DigestOf(0xff), {"d3", "Digest.High"}}};
  return t;
}

TEST(RuleImageTest, OpensWhatPackWrote) {
  auto image = RuleImage::Open(RuleImage::Pack(Tables()));
  ASSERT_TRUE(image.ok()) << image.error().text();
  EXPECT_EQ(image->pattern_count(), 3u);
  // Four digest rules went in, but the two for 0x90 become one entry.
  EXPECT_EQ(image->digest_count(), 3u);
  EXPECT_EQ(image->overlap(), 1023u);
  EXPECT_EQ(image->Patterns(), Tables().patterns);
  EXPECT_EQ(image->pattern_label(1).id, "p1");
  EXPECT_EQ(image->pattern_label(1).name, "Pattern.One");

  struct Lookup {
    unsigned char fill;
    std::string want;  // name; empty: no rule
  };
  // The misses lie below the lowest digest, just above 0x10 and just below 0xff, where a search of
  // sorted entries could go wrong by one.
  const Lookup lookups[] = {
      {0x10, "Digest.Low"}, {0x90, "Digest.Late"}, {0xff, "Digest.High"}, {0x00, ""}, {0x11, ""}, {0xfe, ""}};
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(static_cast<int>(l.fill));
    const auto label = image->FindDigest(DigestOf(l.fill));
    EXPECT_EQ(label ? std::string(label->name) : std::string(), l.want);
  }
}

TEST(RuleImageTest, EmptyTablesMakeAnEmptyImage) {
  // No rules at all is a valid image, not a refused one.
  auto image = RuleImage::Open(RuleImage::Pack(RuleTables{}));
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->pattern_count(), 0u);
  EXPECT_EQ(image->overlap(), 0u);
  EXPECT_FALSE(image->FindDigest(DigestOf(1)).has_value());
}

TEST(RuleImageTest, RefusesEveryOtherShape) {
  const std::string good = RuleImage::Pack(Tables());
  // The 14 bytes are the magic line with its newline. The 16 after it begin with the pattern count
  // at 14 and the digest count at 18.
  constexpr size_t kHeader = 14 + 16;
  // Each of the three patterns has a 16-byte entry: label offset at 0, ID length at 4, name length
  // at 6, pattern offset at 8 and pattern length at 12. The digest entries therefore start at 30 +
  // 48 = 78.
  constexpr size_t kDigests = kHeader + 3 * 16;
  // Copies the value in bytewise because the offsets need not be aligned; the pattern count, for
  // one, sits at byte 14.
  const auto with_u32 = [&good](size_t at, uint32_t v) {
    std::string bytes = good;
    std::memcpy(bytes.data() + at, &v, sizeof v);
    return bytes;
  };
  const auto with_u16 = [&good](size_t at, uint16_t v) {
    std::string bytes = good;
    std::memcpy(bytes.data() + at, &v, sizeof v);
    return bytes;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"magic only", good.substr(0, 14)},
      {"other magic", "kesto-rules 2\n" + good.substr(14)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
      {"pattern count beyond the limit", with_u32(14, 1025)},
      {"digest count beyond the limit", with_u32(18, 10'001)},
      {"pattern label past the labels", with_u32(kHeader, 1'000'000)},
      {"empty ID", with_u16(kHeader + 4, 0)},
      {"name longer than allowed", with_u16(kHeader + 6, 257)},
      {"pattern bytes past the end", with_u32(kHeader + 8, 1'000'000)},
      {"pattern shorter than allowed", with_u32(kHeader + 12, 7)},
      {"pattern longer than allowed", with_u32(kHeader + 12, 1025)},
      {"digests out of order",
       [&] {
         // The entries are sorted 0x10, 0x90, 0xff. Raising the first digest's leading byte to
         // 0xff puts it above the second.
         std::string b = good;
         b[kDigests] = static_cast<char>(0xff);
         return b;
       }()},
      {"digest label past the labels", with_u32(kDigests + 32, 1'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = RuleImage::Open(c.bytes);
    ASSERT_FALSE(image.ok());
    // Every refusal gives the same text, so only the traced case name tells which shape went
    // wrong.
    EXPECT_EQ(image.error().text(), "invalid rule image");
  }
}

TEST(RuleImageTest, EngineFromItsOwnImageHoldsTheSameRules) {
  model::Definitions d;
  d.sequence = 1;
  // One rule by digest and one by pattern, so both counts below must be 1.
  d.rules = {model::Rule{"a", "A", std::string(64, 'a'), ""},
             model::Rule{"b", "B", "", "6b6573746f2d64656d6f"}};
  auto engine = New(d);
  ASSERT_TRUE(engine.ok());
  auto image = RuleImageOf(d);
  ASSERT_TRUE(image.ok());
  // Packing the definitions directly and building an engine from them must give the same bytes, as
  // either image may be handed to NewFromImage.
  EXPECT_EQ(*image, (*engine)->rule_image());
  auto again = NewFromImage(*image, "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->pattern_count(), 1u);
  EXPECT_EQ((*again)->digest_count(), 1u);
  EXPECT_FALSE(NewFromImage("not an image", "").ok());

  // The image's digest: made when asked, the same for both, or taken as its maker kept it.
  const std::string sha256 = secure::Hash(*image);
  EXPECT_EQ((*engine)->rule_image_digest(), sha256);
  EXPECT_EQ((*again)->rule_image_digest(), sha256);
  // No file is scanned here, so the digest is available from an engine whose matcher is still to
  // be made.
  auto kept = NewFromImage(*image, "", MatcherWhen::kFirstRead, sha256);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)->rule_image_digest(), sha256);
}

}  // namespace
}  // namespace kesto::engine
