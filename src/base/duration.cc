#include "base/duration.h"

#include <array>
#include <cstdint>

#include "base/hex.h"

namespace kesto {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Quotes text for an error message: printable ASCII as it is (with `"` and `\` escaped),
// every other byte as \xNN, so that the message stays one plain line.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += HexDigit(c >> 4);
      out += HexDigit(c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes the leading digits of s into x; false when the value leaves the range.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading digits of a fraction: value x / scale. Digits beyond what 63 bits
// hold only stop adding precision; they are never an error.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitValue(std::string_view unit, uint64_t& ns) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr std::array<Unit, 8> kUnits{{
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000 * 1000},
      {"s", 1000 * 1000 * 1000},
      {"m", uint64_t{60} * 1000 * 1000 * 1000},
      {"h", uint64_t{3600} * 1000 * 1000 * 1000},
  }};
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      ns = u.ns;
      return true;
    }
  }
  return false;
}

// Appends to rev, which holds the text reversed, the fraction v / 10^prec (".12345")
// without trailing zeros and without the point when the fraction is zero; returns
// v / 10^prec.
uint64_t FormatFraction(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// Appends to rev, reversed, the decimal digits of v.
void FormatInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error::Message("invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    uint64_t whole = 0;
    const size_t before_int = s.size();
    if (!LeadingInt(s, whole)) return invalid();
    const bool pre = before_int != s.size();

    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, frac, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid();  // a point without digits: ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Error::Message("missing unit in duration " + Quote(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitValue(unit_text, unit)) {
      return Error::Message("unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }

    if (whole > kMaxMagnitude / unit) return invalid();
    uint64_t value = whole * unit;
    if (frac > 0) {
      // A double is precise to the nanosecond here: the fraction of one hour is below
      // 3.6e12 nanoseconds.
      value += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return invalid();
    }
    total += value;
    if (total > kMaxMagnitude) return invalid();
  }
  if (neg) {
    // -2^63 itself is representable; negate in unsigned arithmetic to reach it.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  if (neg) u = 0 - u;

  std::string rev;  // built from the end, reversed at the close
  rev.reserve(32);
  if (u < 1000 * 1000 * 1000) {
    // Below one second the smaller units read better: "1.2ms".
    if (u == 0) return "0s";
    int prec = 0;
    rev += 's';
    if (u < 1000) {
      rev += 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FormatFraction(rev, u, prec);
    FormatInt(rev, u);
  } else {
    rev += 's';
    u = FormatFraction(rev, u, 9);  // u is now whole seconds
    FormatInt(rev, u % 60);
    u /= 60;  // whole minutes
    if (u > 0) {
      rev += 'm';
      FormatInt(rev, u % 60);
      u /= 60;  // whole hours; days are not a fixed length, so hours are the largest unit
      if (u > 0) {
        rev += 'h';
        FormatInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace kesto
