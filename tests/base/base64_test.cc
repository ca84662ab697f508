#include "base/base64.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

TEST(Base64, StrictPaddedStandardAlphabet) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("\xff\xfe"), "//4=");
  for (const char* good : {"", "Zg==", "Zm8=", "Zm9v", "//4="}) {
    SCOPED_TRACE(good);
    auto decoded = Base64Decode(good);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(Base64Encode(*decoded), good);
    // Into a string that held something: replaced, not appended to.
    std::string into = "old";
    EXPECT_TRUE(Base64DecodeInto(good, into));
    EXPECT_EQ(into, *decoded);
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9", "Z===", "=Zg=", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
    std::string into;
    EXPECT_FALSE(Base64DecodeInto(bad, into));
  }
}

}  // namespace
}  // namespace kesto
