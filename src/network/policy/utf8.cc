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

}  // namespace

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
