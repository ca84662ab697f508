/*
 * Validates rule definitions and, when given tables, turns their hex text into the bytes used for
 * digest lookup and pattern search. CheckRules walks the rules once, and IsHex must accept a text
 * before DecodeHex runs, since DecodeHex checks neither digits nor output size. An error ends the
 * walk at once, so the tables may already hold the rules before the bad one.
 */
#include "engine/rules.h"

#include <string_view>
#include <unordered_set>

#include "engine/engine.h"

namespace kesto::engine {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when text is an even number of hexadecimal digits (either case) that decode to
// between min_bytes and max_bytes bytes.
bool IsHex(std::string_view text, size_t min_bytes, size_t max_bytes) {
  if (text.size() % 2 != 0) return false;
  if (text.size() / 2 < min_bytes || text.size() / 2 > max_bytes) return false;
  for (char c : text) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

// REQUIRES: IsHex(text, ...). Writes text.size() / 2 bytes to out.
void DecodeHex(std::string_view text, unsigned char* out) {
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    out[i / 2] = static_cast<unsigned char>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
  }
}

}  // namespace

Error CheckRules(const model::Definitions& definitions, RuleTables* tables) {
  if (definitions.sequence == 0 || definitions.rules.size() > kMaxRules) {
    return Error::Message("invalid sequence or rule count");
  }
  // The views point into definitions, which outlives this set, so no ID is copied.
  std::unordered_set<std::string_view> seen_ids;
  seen_ids.reserve(definitions.rules.size());
  size_t pattern_count = 0;

  for (const model::Rule& rule : definitions.rules) {
    if (rule.id.empty() || rule.id.size() > kMaxIDBytes || rule.name.empty() ||
        rule.name.size() > kMaxNameBytes || !seen_ids.insert(rule.id).second) {
      return Error::Message("invalid or duplicate rule ID/name");
    }
    // Equal emptiness means both fields are set or neither is.
    if (rule.sha256.empty() == rule.hex.empty()) {
      return Error::Message("rule " + rule.id + " needs exactly one SHA256 or hex pattern");
    }
    if (!rule.sha256.empty()) {
      if (!IsHex(rule.sha256, 32, 32)) return Error::Message("invalid SHA256 in " + rule.id);
      if (tables != nullptr) {
        Digest digest;
        DecodeHex(rule.sha256, digest.data());
        tables->hashes.insert_or_assign(digest, RuleLabel{rule.id, rule.name});
      }
      continue;
    }
    if (!IsHex(rule.hex, kMinPatternBytes, kMaxPatternBytes)) {
      return Error::Message("invalid pattern in " + rule.id + " (8..1024 bytes)");
    }
    // Tested before counting, so the 1,024th pattern passes and the next one fails.
    if (pattern_count == kMaxPatterns) return Error::Message("at most 1024 byte patterns");
    ++pattern_count;
    if (tables != nullptr) {
      std::string bytes(rule.hex.size() / 2, '\0');
      DecodeHex(rule.hex, reinterpret_cast<unsigned char*>(bytes.data()));
      // Cannot wrap below zero, as IsHex has enforced the minimum length; patterns of 8 and 12
      // bytes leave 11.
      if (bytes.size() - 1 > tables->overlap) tables->overlap = bytes.size() - 1;
      tables->patterns.push_back(std::move(bytes));
      tables->pattern_labels.push_back(RuleLabel{rule.id, rule.name});
    }
  }
  return Error();
}

}  // namespace kesto::engine
