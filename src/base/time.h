#pragma once
// Points in time as the records carry them: an instant with nanosecond precision plus the
// zone offset it was written with. Comparison is by instant, whatever the offset. The
// default value is the zero instant, 0001-01-01T00:00:00Z.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto {

class Time {
 public:
  Time() = default;

  // seconds and nanos since 1970-01-01T00:00:00Z; offset_seconds is the zone it is shown in.
  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point point);
  // The current time in UTC.
  static Time Now();

  int64_t unix_seconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t offset_seconds() const { return offset_; }
  bool IsZero() const;

  // The same instant, shown in UTC.
  Time UTC() const { return FromUnix(seconds_, nanos_, 0); }
  Time Add(std::chrono::nanoseconds delta) const;
  // this - other.
  std::chrono::nanoseconds Since(const Time& other) const;
  std::chrono::system_clock::time_point ToSystem() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339 with an optional fraction of up to nine digits and any offset ("Z" or ±hh:mm).
Result<Time> ParseRFC3339(std::string_view text);

// RFC 3339 in the offset the time carries: the fraction only when it is not zero, with
// trailing zeros dropped; "Z" for UTC. Years outside 0000..9999 cannot be written.
Result<std::string> FormatRFC3339(const Time& time);

}  // namespace kesto
