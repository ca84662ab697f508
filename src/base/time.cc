/*
 * Converts between calendar text and instants held as whole seconds plus nanoseconds. Parsing
 * turns the date into a day count, adds the clock time as written and subtracts the zone offset;
 * formatting adds the offset back, splits the sum into day and second of day, and turns the day
 * into a date again. Times built here from given values pass through FromUnix, which brings nanos
 * into 0..999999999; comparing seconds first and nanos second depends on that range.
 */
#include "base/time.h"

#include <cstdio>

namespace kesto {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts a leap day at
  // the very end of the counted year.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down, so yoe stays in 0..399 for negative
  // years: y = -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0, and (153 * month + 2) / 5 is the number of days before that month:
  // 0, 31, 61, 92 for March to June.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days first keeps the last day of an era in its year: doe 146096 becomes
  // 145999, and 145999 / 365 is 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds down where plain division rounds toward zero: -1 by 86400 gives -1, not 0, so the
// remainder the callers compute is not negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly n decimal digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t n, int64_t& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

Error ParseError(std::string_view text) {
  std::string message = "parsing time \"";
  message += text;
  message += "\": not an RFC 3339 time";
  return Error::Message(std::move(message));
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  seconds += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  // The remainder has the sign of nanos, so a negative one borrows a second: 0 s and -1 ns become
  // -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point point) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
  int64_t seconds = FloorDiv(ns, 1'000'000'000);
  return FromUnix(seconds, static_cast<int32_t>(ns - seconds * 1'000'000'000), 0);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

bool Time::IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

Time Time::Add(std::chrono::nanoseconds delta) const {
  int64_t ns = delta.count();
  int64_t secs = ns / 1'000'000'000;
  auto rest = static_cast<int32_t>(ns % 1'000'000'000);
  // The sum of the two nanosecond parts lies between -999999999 and 1999999998, which fits
  // int32_t; FromUnix carries the excess into the seconds.
  return FromUnix(seconds_ + secs, nanos_ + rest, offset_);
}

std::chrono::nanoseconds Time::Since(const Time& other) const {
  return std::chrono::seconds(seconds_ - other.seconds_) + std::chrono::nanoseconds(nanos_ - other.nanos_);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds_) +
                                                                      std::chrono::nanoseconds(nanos_)));
}

Result<Time> ParseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05[.fraction](Z|±hh:mm)
  int64_t year, month, day, hour, minute, second;
  // The size test comes before the first direct index; 20 is the length of the shortest form, the
  // one ending in Z without a fraction.
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return ParseError(text);
  }
  // DaysIn indexes its table with the month, so the month's range has to be tested before it. A
  // leap second (:60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return ParseError(text);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, so longer fractions are cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return ParseError(text);
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return ParseError(text);
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseError(text);
  }
  if (pos != text.size()) return ParseError(text);
  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hour * 3600 + minute * 60 + second;
  // The text holds local time, hence the subtraction: 1970-01-01T02:00:00+02:00 has local 7200 and
  // offset 7200, which is second 0.
  return Time::FromUnix(local - offset, static_cast<int32_t>(nanos), static_cast<int32_t>(offset));
}

Result<std::string> FormatRFC3339(const Time& time) {
  int64_t local = time.unix_seconds() + time.offset_seconds();
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil civil = CivilFromDays(days);
  // Tested on the local date, since the offset can move a time across a year boundary.
  if (civil.year < 0 || civil.year > 9999) {
    return Error::Message("time year outside of range [0,9999]");
  }
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(civil.year), civil.month, civil.day,
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  std::string out(buffer, static_cast<size_t>(n));
  if (time.nanos() != 0) {
    char fraction[16];
    // Nine padded digits keep the leading zeros; the trailing ones then go, so 50000000 is written
    // as .05. The loop ends because nanos is not zero here.
    std::snprintf(fraction, sizeof fraction, ".%09d", time.nanos());
    std::string f(fraction);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  int32_t offset = time.offset_seconds();
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    int32_t magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, magnitude / 3600, magnitude / 60 % 60);
    out += buffer;
  }
  return out;
}

}  // namespace kesto
