#pragma once
// The engine's checked rules as one flat block of bytes: what the engine scans with, and
// what a cache can keep between processes so that a later start skips the hexadecimal
// decoding and the building of the digest table (one read, one pass of bounds checks, no
// allocation per rule).
//
// Layout, integers little-endian as this machine writes them (an image never leaves the
// machine that made it):
//   "kesto-rules 1\n"
//   u32 pattern count P, u32 digest count D, u32 label bytes L, u32 pattern bytes B
//   P pattern records: u32 label offset, u16 ID bytes, u16 name bytes, u32 bytes offset,
//                      u32 byte count                         (rule order)
//   D digest records:  32 digest bytes, u32 label offset, u16 ID bytes, u16 name bytes
//                      (ascending by digest, each digest once: the last rule for it)
//   L label bytes (each label's ID followed by its name)
//   B pattern bytes
// Open accepts only what Pack can produce in shape (sizes, bounds, limits, order); it
// never trusts an offset it has not checked, whatever the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/internal/rules.h"

namespace kesto::engine {

// What a matching rule reports, as views into the image.
struct LabelView {
  std::string_view id;
  std::string_view name;
};

class RuleImage {
 public:
  RuleImage() = default;

  // The image of checked tables (CheckRules' output).
  static std::string Pack(const RuleTables& tables);

  // Checks bytes and keeps them. Errors: "invalid rule image" for anything Pack would not
  // have written.
  static Result<RuleImage> Open(std::string bytes);

  size_t pattern_count() const { return pattern_count_; }
  size_t digest_count() const { return digest_count_; }
  // The longest pattern's length minus one; 0 without patterns.
  size_t overlap() const { return overlap_; }

  // REQUIRES: i < pattern_count().
  std::string_view pattern(size_t i) const;
  LabelView pattern_label(size_t i) const;
  // The patterns in rule order, as the matcher and its cache key take them.
  std::vector<std::string> Patterns() const;

  // The label of the digest rule for digest, if any.
  std::optional<LabelView> FindDigest(const Digest& digest) const;

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t pattern_count_ = 0;
  size_t digest_count_ = 0;
  size_t overlap_ = 0;
  // Offsets of the sections within bytes_.
  size_t patterns_at_ = 0;
  size_t digests_at_ = 0;
  size_t labels_at_ = 0;
  size_t pattern_bytes_at_ = 0;
};

}  // namespace kesto::engine
