/*
 * Validates definitions and, when tables is given, fills it in the same pass, so a null tables
 * gives the same verdict without building anything. The first bad rule ends the pass, which can
 * leave tables partly filled; use it only after success. Entries keep rule order, on which
 * RuleImage::Pack relies to let the last of equal digests win.
 */
#include "engine/internal/rules.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/hex.h"
#include "engine/engine.h"

namespace kesto::engine {
namespace {

// The bytes of hexadecimal text when they number between min_bytes and max_bytes.
std::optional<std::string> DecodeHexSized(std::string_view text, size_t min_bytes, size_t max_bytes) {
  // The length is checked first: an oversized rule is refused without decoding it.
  if (text.size() / 2 < min_bytes || text.size() / 2 > max_bytes) return std::nullopt;
  return DecodeHex(text);
}

}  // namespace

Error CheckRules(const model::Definitions& definitions, RuleTables* tables) {
  if (definitions.sequence == 0 || definitions.rules.size() > kMaxRules) {
    return Error::Message("invalid sequence or rule count");
  }
  // The views point into the definitions' own strings, which stay unchanged during the call.
  std::unordered_set<std::string_view> seen_ids;
  seen_ids.reserve(definitions.rules.size());
  size_t pattern_count = 0;

  for (const model::Rule& rule : definitions.rules) {
    if (rule.id.empty() || rule.id.size() > kMaxIDBytes || rule.name.empty() ||
        rule.name.size() > kMaxNameBytes || !seen_ids.insert(rule.id).second) {
      return Error::Message("invalid or duplicate rule ID/name");
    }
    // Equal means both are empty or both are set; either way the rule is refused.
    if (rule.sha256.empty() == rule.hex.empty()) {
      return Error::Message("rule " + rule.id + " needs exactly one SHA256 or hex pattern");
    }
    if (!rule.sha256.empty()) {
      // Equal bounds demand exactly 32 bytes, so the copy below fits the digest.
      const std::optional<std::string> bytes = DecodeHexSized(rule.sha256, 32, 32);
      if (!bytes) return Error::Message("invalid SHA256 in " + rule.id);
      if (tables != nullptr) {
        Digest digest;
        std::copy(bytes->begin(), bytes->end(), digest.begin());
        tables->digests.emplace_back(digest, RuleLabel{rule.id, rule.name});
      }
      continue;
    }
    std::optional<std::string> bytes = DecodeHexSized(rule.hex, kMinPatternBytes, kMaxPatternBytes);
    if (!bytes) return Error::Message("invalid pattern in " + rule.id + " (8..1024 bytes)");
    // Counted apart from the tables, which may be null, and checked before counting, so exactly
    // kMaxPatterns are accepted.
    if (pattern_count == kMaxPatterns) return Error::Message("at most 1024 byte patterns");
    ++pattern_count;
    if (tables != nullptr) {
      // Must come before the move below, which gives the bytes away.
      if (bytes->size() - 1 > tables->overlap) tables->overlap = bytes->size() - 1;
      tables->patterns.push_back(std::move(*bytes));
      // Pushed together with the pattern: Pack pairs the two lists by index.
      tables->pattern_labels.push_back(RuleLabel{rule.id, rule.name});
    }
  }
  return Error();
}

}  // namespace kesto::engine
