/*
 * Takes RFC 3339 text through Time and back, and checks which texts are refused and how times
 * compare. A Time keeps the offset it was parsed with for printing, but comparison looks at the
 * instant alone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

TEST(Time, FormatDropsTrailingZerosOfTheFraction) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Trailing zeros of the fraction go, and an all-zero fraction goes together with its dot.
  // Offsets are printed as given, not turned into UTC.
  const Case cases[] = {
      {"2025-05-01T08:30:00Z", "2025-05-01T08:30:00Z"},
      {"2025-05-01T08:30:00.000Z", "2025-05-01T08:30:00Z"},
      {"2025-05-01T08:30:00.120Z", "2025-05-01T08:30:00.12Z"},
      {"2025-05-01T08:30:00.123456789Z", "2025-05-01T08:30:00.123456789Z"},
      {"2030-01-01T03:00:00+03:00", "2030-01-01T03:00:00+03:00"},
      {"1969-12-31T23:59:59.5-01:30", "1969-12-31T23:59:59.5-01:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto parsed = ParseRFC3339(c.in);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    auto text = FormatRFC3339(*parsed);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
  }
}

TEST(Time, ParseRefusesWhatIsNotRFC3339) {
  // Among these, 2025 has no 29 February, a dot needs at least one digit after it, and an offset
  // needs its colon.
  for (const char* bad :
       {"", "2025-05-01", "2025-05-01 08:30:00Z", "2025-05-01T08:30:00", "2025-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z", "2025-05-01T24:00:00Z", "2025-05-01T08:30:00.Z", "2025-05-01T08:30:00+0300",
        "2025-05-01T08:30:00Zjunk", "2025-05-01T08:30:00+24:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).ok());
  }
}

TEST(Time, ZeroValueAndInstantComparison) {
  // The zero value is the start of year 1, not the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(*FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto a = *ParseRFC3339("2030-01-01T03:00:00+03:00");
  auto b = *ParseRFC3339("2030-01-01T00:00:00Z");
  auto later = *ParseRFC3339("2030-01-01T00:00:00.000000001Z");
  EXPECT_EQ(a, b);
  EXPECT_LT(a, later);
  EXPECT_EQ(*FormatRFC3339(a.UTC()), "2030-01-01T00:00:00Z");
  EXPECT_EQ(later.Since(a).count(), 1);
  EXPECT_EQ(a.Add(std::chrono::nanoseconds(1)), later);
  // 300 billion seconds are about 9500 years after 1970, too late for a four-digit year.
  EXPECT_FALSE(FormatRFC3339(Time::FromUnix(300'000'000'000)).ok()) << "year beyond 9999";
}
}  // namespace
}  // namespace kesto
