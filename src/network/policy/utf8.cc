#include "network/policy/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kesto::network {
namespace {

struct Run {
  uint32_t first;
  uint32_t last;
  uint32_t step;
};

constexpr Run kLowerChanges[] = {
#include "network/policy/internal/lower_table.inc"
};

constexpr bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t ValidUtf8SequenceLength(std::string_view text, size_t i, char32_t* rune) {
  const size_t left = text.size() - i;
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  size_t n;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (left < n) return 0;
  const unsigned char b1 = at(1);
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;        // overlong
  if (b0 == 0xED) hi = 0x9F;        // surrogates
  if (b0 == 0xF0) lo = 0x90;        // overlong
  if (b0 == 0xF4) hi = 0x8F;        // above U+10FFFF
  if (b1 < lo || b1 > hi) return 0;
  cp = (cp << 6) | (b1 & 0x3Fu);
  for (size_t k = 2; k < n; ++k) {
    if (!Cont(at(k))) return 0;
    cp = (cp << 6) | (at(k) & 0x3Fu);
  }
  if (rune != nullptr) *rune = static_cast<char32_t>(cp);
  return n;
}

bool LowerCaseChanges(char32_t rune) {
  const auto cp = static_cast<uint32_t>(rune);
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  // The last run whose first code point is not above cp.
  const auto* it = std::upper_bound(std::begin(kLowerChanges), std::end(kLowerChanges), cp,
                                    [](uint32_t v, const Run& r) { return v < r.first; });
  if (it == std::begin(kLowerChanges)) return false;
  --it;
  return cp <= it->last && (cp - it->first) % it->step == 0;
}

}  // namespace kesto::network
