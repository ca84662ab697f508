/*
 * Checks the conversion between duration text and int64_t nanosecond counts in both directions.
 * One table gives ParseDuration accepted text with its exact count, a second gives it refused text
 * with the exact error message, and a third fixes the spelling FormatDuration writes. The last
 * test feeds that spelling back into the parser and compares counts, not texts, because several
 * texts mean the same duration: 90s prints as 1m30s.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace kesto {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
// As int64_t nanoseconds, 2562047 whole hours fit and 2562048 overflow.
constexpr int64_t kHour = 60 * kMinute;

TEST(ParseDuration, AcceptsTheCommandLineForms) {
  struct Case {
    std::string text;
    int64_t ns;
  };
  // The magnitude 9223372036854775808 is accepted only after a minus sign, so the sign has to
  // count in the range check. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole
  // numbers need integer arithmetic. The last row is 2988372539827.719 ns and drops the .719,
  // while the row of threes is 1199999999999.99999988 ns and must still give exactly 20 minutes.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5 * kSecond},
      {"30s", 30 * kSecond},
      {"1478s", 1478 * kSecond},
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-0s", 0},
      {"90s", 90 * kSecond},
      {"15m", 15 * kMinute},
      {"1h", kHour},
      {"1h30m", kHour + 30 * kMinute},
      {"2h45m30s", 2 * kHour + 45 * kMinute + 30 * kSecond},
      {"1.5h", kHour + 30 * kMinute},
      {"5.0s", 5 * kSecond},
      {"5.6s", 5 * kSecond + 600'000'000},
      {"5.s", 5 * kSecond},
      {".5s", kSecond / 2},
      {"1.0s", kSecond},
      {"1.00s", kSecond},
      {"1.004s", kSecond + 4'000'000},
      {"1.0040s", kSecond + 4'000'000},
      {"100.00100s", 100 * kSecond + 1'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xC2\xB5s", 12'000},  // micro sign
      {"12\xCE\xBCs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"14s", 14 * kSecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"3h30m", 3 * kHour + 30 * kMinute},
      {"10.5s4m", 4 * kMinute + 10 * kSecond + 500'000'000},
      {"-2m3.4s", -(2 * kMinute + 3 * kSecond + 400'000'000)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4'000'000 + 5'000 + 6},
      {"39h9m14.425s", 39 * kHour + 9 * kMinute + 14 * kSecond + 425'000'000},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775.808us", std::numeric_limits<int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 6 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372539827},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    // A failed ASSERT returns from the whole test, so the count is not read from an error, and the
    // remaining rows are skipped.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->count(), c.ns);
  }
}

TEST(ParseDuration, RefusesMalformedAndOverflowingText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A unit runs up to the next digit or dot, so "1h 30m" names "h " with its space, and the second
  // dot in "1.5.5s" leaves 1.5 without a unit. Only a single 0, signed or not, may omit the unit.
  // Overflow gets the plain invalid message, even if only the sum is too large:
  // 9223372036854ms775us808ns is one past the maximum. The raw strings expect byte 0xff written
  // out as four characters.
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"3", R"(missing unit in duration "3")"},
      {"1", R"(missing unit in duration "1")"},
      {"-", R"(invalid duration "-")"},
      {"+", R"(invalid duration "+")"},
      {"s", R"(invalid duration "s")"},
      {".", R"(invalid duration ".")"},
      {"-.", R"(invalid duration "-.")"},
      {".s", R"(invalid duration ".s")"},
      {"+.s", R"(invalid duration "+.s")"},
      {"1x", R"(unknown unit "x" in duration "1x")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {"1S", R"(unknown unit "S" in duration "1S")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"1h 30m", R"(unknown unit "h " in duration "1h 30m")"},
      {" 1h", R"(invalid duration " 1h")"},
      {"abc", R"(invalid duration "abc")"},
      {"--5s", R"(invalid duration "--5s")"},
      {"1.5.5s", R"(missing unit in duration "1.5.5s")"},
      {"00", R"(missing unit in duration "00")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"1\xff", R"(unknown unit "\xff" in duration "1\xff")"},
      {"\"1\"s", R"(invalid duration "\"1\"s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    // The streamed count is evaluated only on failure, when got does hold a value.
    ASSERT_FALSE(got.ok()) << got->count();
    EXPECT_EQ(got.error().text(), c.message);
  }
}

TEST(FormatDuration, WritesTheCanonicalText) {
  struct Case {
    int64_t ns;
    std::string text;
  };
  // Below one second a single unit carries the fraction, so 1100 gives 1.1 microseconds. From one
  // second up, leading zero units are dropped but later ones stay, as in 1h0m0s. The minimum has
  // no positive int64_t counterpart, so plain negation would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2'000'000, "2ms"},
      {2'200'000, "2.2ms"},
      {kSecond + 500'000'000, "1.5s"},
      {4 * kMinute + 5 * kSecond, "4m5s"},
      {4 * kMinute + 5 * kSecond + 1'000'000, "4m5.001s"},
      {5 * kHour + 6 * kMinute + 7 * kSecond + 1'000'000, "5h6m7.001s"},
      {8 * kMinute + 1, "8m0.000000001s"},
      {15 * kMinute, "15m0s"},
      {kHour, "1h0m0s"},
      {kHour + 30 * kMinute, "1h30m0s"},
      {90 * kSecond, "1m30s"},
      {-kSecond, "-1s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
  }
}

TEST(FormatDuration, ParsesBackToTheSameValue) {
  // 999 and 1000 straddle the step from nanoseconds to microseconds, 59.999999999s needs all nine
  // decimals, and the two limits survive only if no digit is lost.
  const int64_t values[] = {0,
                            1,
                            999,
                            1000,
                            1234567,
                            kSecond,
                            59 * kSecond + 999'999'999,
                            kHour + 1,
                            -42 * kMinute,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
  for (int64_t v : values) {
    const std::string text = FormatDuration(nanoseconds(v));
    SCOPED_TRACE(text);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->count(), v);
  }
}

}  // namespace
}  // namespace kesto
