#pragma once
// Durations as people type them on the command line and as the system prints them:
// decimal numbers, each with a unit, optionally combined ("90s", "15m", "1h30m", "1.5h").

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto {

// Parses an optionally signed sequence of decimal numbers, each with an optional fraction
// and a unit suffix: "ns", "us" (or "µs", "μs"), "ms", "s", "m", "h"; for example "300ms",
// "-1.5h" or "2h45m". A lone "0" (optionally signed) is zero; any other number needs a
// unit. Values beyond the range of std::chrono::nanoseconds are refused.
// Errors: `invalid duration "<text>"`, `missing unit in duration "<text>"`,
// `unknown unit "<unit>" in duration "<text>"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The canonical text of d: hours, minutes and seconds with a fraction of the seconds
// without trailing zeros ("1h30m0s", "15m0s", "1.5s"); below one second the largest of
// ms, µs and ns that fits ("2ms", "1.5µs", "3ns"); zero is "0s". ParseDuration reads it back.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kesto
