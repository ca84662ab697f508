#pragma once
// The rule checks of the engine and the tables that a successful check produces.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace kesto::engine {

using Digest = std::array<unsigned char, 32>;

// What a rule reports when it matches.
struct RuleLabel {
  std::string id;
  std::string name;
};

struct RuleTables {
  // Pattern rules in definitions order: labels[i] reports patterns[i].
  std::vector<RuleLabel> pattern_labels;
  std::vector<std::string> patterns;  // decoded bytes, 8 to 1,024 each
  // Digest rules in definitions order, the same digest possibly more than once (the
  // engine's image keeps the last rule for each: a later rule replaces the earlier).
  std::vector<std::pair<Digest, RuleLabel>> digests;
  // The longest pattern's length minus one; 0 without patterns.
  size_t overlap = 0;
};

// Checks the definitions' rules in order and stops at the first invalid one, with the
// engine's messages. With tables, also fills them; without, only checks.
Error CheckRules(const model::Definitions& definitions, RuleTables* tables);

}  // namespace kesto::engine
