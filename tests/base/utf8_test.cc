// What counts as valid UTF-8, what replaces the rest, and where text may be cut: one
// answer for the JSON code, the flags' quoting, the event fields and the block policy.

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kesto::utf8 {
namespace {

TEST(Utf8, SequenceLengthAcceptsOnlyShortestFormsOfScalarValues) {
  struct Case {
    std::string name;
    std::string bytes;
    size_t length;
    char32_t rune;
  };
  // A length of 0 means that no valid sequence starts here. The rows sit at the edges of each
  // form: C1 BF would spell U+007F in two bytes where one is enough, ED 9F BF is U+D7FF, the last
  // value before the surrogates, and F4 90 80 80 would be U+110000.
  const Case cases[] = {
      {"ASCII", "A", 1, U'A'},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes, lowest", "\xC2\x80", 2, 0x80},
      {"two bytes, overlong", "\xC1\xBF", 0, 0},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"three bytes, overlong", "\xE0\x9F\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"last before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 4, 0x10000},
      {"four bytes, overlong", "\xF0\x8F\xBF\xBF", 0, 0},
      {"highest scalar value", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"byte FF", "\xFF", 0, 0},
      {"truncated", "\xE2\x82", 0, 0},
      {"continuation missing", "\xE2\x41\x41", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value that no row expects. Starting at 0 would hide a missing store in the NUL
    // row.
    char32_t rune = 0xFFFFFFFF;
    EXPECT_EQ(SequenceLength(c.bytes, 0, &rune), c.length);
    if (c.length > 0) {
      EXPECT_EQ(rune, c.rune);
    }
    // The pointer may be left out, and the length must not depend on it.
    EXPECT_EQ(SequenceLength(c.bytes, 0), c.length);
  }
  // At an offset, and not past the end of the text.
  EXPECT_EQ(SequenceLength("ab\xE2\x82\xAC", 2), 3u);
  // The view ends after two bytes although the third lies right behind it in memory; reading past
  // the view would give 3.
  EXPECT_EQ(SequenceLength(std::string_view("\xE2\x82\xAC", 2), 0), 0u);
}

TEST(Utf8, SanitizeReplacesEachInvalidByte) {
  const std::string r(kReplacement);
  struct Case {
    std::string in, want;
  };
  // The text "a\xFF" is kept apart from "b" because the hex escape would otherwise take in the b.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xC0\xAF", r + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Sanitize(c.in), c.want);
  }
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string name, text;
    size_t limit;
    std::string want;
  };
  // The limit counts bytes. "ab" plus the euro sign is five bytes, so a cut at 4 would fall inside
  // the sign and the result drops back to "ab". In the next row the sign ends exactly at byte 4
  // and stays.
  const Case cases[] = {
      {"shorter than the limit", "abc", 10, "abc"},
      {"ASCII cut", "abcdef", 3, "abc"},
      {"character across the limit left out", "ab" + euro, 4, "ab"},
      {"character ending at the limit kept", "a" + euro + "b", 4, "a" + euro},
      {"zero limit", "abc", 0, ""},
      {"an invalid byte counts as one",
       "a\xFF"
       "bc",
       3,
       "a\xFF"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Prefix(c.text, c.limit), c.want);
  }
}

}  // namespace
}  // namespace kesto::utf8
