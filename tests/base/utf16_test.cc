/*
 * Checks the conversion of UTF-8 to UTF-16 code units, both for valid text and for bytes that have
 * no valid reading.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace kesto::utf16 {
namespace {

TEST(Utf16, FromUtf8EncodesEveryPlaneAndReplacesInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string want;
  };
  // U+1F600 lies above U+FFFF and becomes the pair D83D DE00. Broken input is replaced byte by
  // byte, so the cut sequence E2 82 gives two FFFD units, not one.
  const Case cases[] = {
      {"empty", "", u""},
      {"ASCII", "Kesto", u"Kesto"},
      {"two bytes", "\xD0\xB9", u"\u0439"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"a zero byte is a zero unit", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"each invalid byte is one U+FFFD", "\xFF\xC0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"a truncated sequence", "x\xE2\x82", {u'x', 0xFFFD, 0xFFFD}},
      {"an encoded surrogate half", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromUtf8(c.in), c.want);
  }
}

}  // namespace
}  // namespace kesto::utf16
