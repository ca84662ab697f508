/*
 * Flattens rule tables into one byte string and answers lookups straight from such a string. Pack
 * writes a header, pattern records, digest records, label text and pattern bytes, in that order;
 * records refer to the last two by offset from the start of their section. Open checks the sizes,
 * ranges and digest order once and then takes the bytes over. The accessors and FindDigest repeat
 * none of those checks, so they depend on Open having passed.
 */
#include "engine/internal/rule_image.h"

#include <algorithm>
#include <cstring>

#include "engine/engine.h"

namespace kesto::engine {
namespace {

constexpr std::string_view kMagic = "kesto-rules 1\n";
constexpr size_t kHeaderBytes = kMagic.size() + 4 * sizeof(uint32_t);
// Label reference (8 bytes), then offset and length in the pattern bytes (4 each).
constexpr size_t kPatternRecordBytes = 16;
// Digest (32 bytes), then its label reference (8).
constexpr size_t kDigestRecordBytes = 40;

// Integers are stored in the machine's own byte order, so an image is only readable where that
// order is the same.
void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void PutU16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Copied rather than read through a cast pointer: the header is 14 + 16 = 30 bytes, so the records
// after it are not aligned for a uint32_t.
uint32_t GetU32(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
uint16_t GetU16(const char* at) {
  uint16_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// A label record's fields, read from where a pattern or digest record keeps them.
struct LabelRef {
  uint32_t offset;
  uint16_t id_bytes;
  uint16_t name_bytes;
};

// The offset is at byte 0, the ID length at 4 and the name length at 6, the order in which
// add_label writes them.
LabelRef ReadLabel(const char* at) { return LabelRef{GetU32(at), GetU16(at + 4), GetU16(at + 6)}; }

}  // namespace

std::string RuleImage::Pack(const RuleTables& tables) {
  // Each digest once, the last rule for it winning: a stable sort keeps rule order among
  // equal digests, and the last of each run is taken.
  std::vector<size_t> order(tables.digests.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return tables.digests[a].first < tables.digests[b].first; });
  std::vector<size_t> kept;
  kept.reserve(order.size());
  // With digests A, B, A at 0, 1, 2 the sorted order is 0, 2, 1; index 0 is skipped because 2 has
  // the same digest, which leaves 2, 1.
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && tables.digests[order[i]].first == tables.digests[order[i + 1]].first)
      continue;
    kept.push_back(order[i]);
  }

  std::string labels;
  std::string pattern_bytes;
  std::string pattern_records;
  std::string digest_records;
  // The offset is taken before the text is appended, and the name follows its ID directly, so one
  // offset serves both. The casts to 16 bits need lengths already bounded, as CheckRules does.
  const auto add_label = [&labels](std::string& records, const RuleLabel& label) {
    PutU32(records, static_cast<uint32_t>(labels.size()));
    PutU16(records, static_cast<uint16_t>(label.id.size()));
    PutU16(records, static_cast<uint16_t>(label.name.size()));
    labels += label.id;
    labels += label.name;
  };
  for (size_t i = 0; i < tables.patterns.size(); ++i) {
    add_label(pattern_records, tables.pattern_labels[i]);
    PutU32(pattern_records, static_cast<uint32_t>(pattern_bytes.size()));
    PutU32(pattern_records, static_cast<uint32_t>(tables.patterns[i].size()));
    pattern_bytes += tables.patterns[i];
  }
  // kept is in ascending digest order without repeats, which Open insists on.
  for (size_t i : kept) {
    const auto& [digest, label] = tables.digests[i];
    digest_records.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    add_label(digest_records, label);
  }

  std::string out(kMagic);
  PutU32(out, static_cast<uint32_t>(tables.patterns.size()));
  PutU32(out, static_cast<uint32_t>(kept.size()));
  PutU32(out, static_cast<uint32_t>(labels.size()));
  PutU32(out, static_cast<uint32_t>(pattern_bytes.size()));
  out.reserve(out.size() + pattern_records.size() + digest_records.size() + labels.size() +
              pattern_bytes.size());
  out += pattern_records;
  out += digest_records;
  out += labels;
  out += pattern_bytes;
  return out;
}

Result<RuleImage> RuleImage::Open(std::string bytes) {
  const Error invalid = Error::Message("invalid rule image");
  if (bytes.size() < kHeaderBytes || std::string_view(bytes).substr(0, kMagic.size()) != kMagic)
    return invalid;
  const char* head = bytes.data() + kMagic.size();
  const uint64_t patterns = GetU32(head);
  const uint64_t digests = GetU32(head + 4);
  const uint64_t label_bytes = GetU32(head + 8);
  const uint64_t pattern_bytes = GetU32(head + 12);
  // The counts are bounded before they are used to place sections or to drive the loops below.
  if (patterns > kMaxPatterns || digests > kMaxRules || patterns + digests > kMaxRules) return invalid;
  // Every size is bounded by 32 bits, so the sum cannot overflow 64.
  const uint64_t total = kHeaderBytes + patterns * kPatternRecordBytes + digests * kDigestRecordBytes +
                         label_bytes + pattern_bytes;
  // Equality refuses both a truncated image and trailing bytes. One 8-byte pattern with 5 bytes of
  // label needs 30 + 16 + 5 + 8 = 59 bytes.
  if (total != bytes.size()) return invalid;

  RuleImage image;
  image.pattern_count_ = static_cast<size_t>(patterns);
  image.digest_count_ = static_cast<size_t>(digests);
  image.patterns_at_ = kHeaderBytes;
  image.digests_at_ = image.patterns_at_ + image.pattern_count_ * kPatternRecordBytes;
  image.labels_at_ = image.digests_at_ + image.digest_count_ * kDigestRecordBytes;
  image.pattern_bytes_at_ = image.labels_at_ + static_cast<size_t>(label_bytes);

  // The sum is made in 64 bits: an offset of 4294967295 with two 1-byte texts would wrap to 1 in
  // 32 bits and pass.
  const auto label_ok = [label_bytes](const LabelRef& label) {
    return label.id_bytes >= 1 && label.id_bytes <= kMaxIDBytes && label.name_bytes >= 1 &&
           label.name_bytes <= kMaxNameBytes &&
           static_cast<uint64_t>(label.offset) + label.id_bytes + label.name_bytes <= label_bytes;
  };
  for (size_t i = 0; i < image.pattern_count_; ++i) {
    const char* record = bytes.data() + image.patterns_at_ + i * kPatternRecordBytes;
    const uint64_t offset = GetU32(record + 8);
    const uint64_t length = GetU32(record + 12);
    if (!label_ok(ReadLabel(record)) || length < kMinPatternBytes || length > kMaxPatternBytes ||
        offset + length > pattern_bytes) {
      return invalid;
    }
    // Ends as the longest pattern's length less one: patterns of 8 and 20 bytes give 19. The
    // minimum length checked above keeps the subtraction from wrapping.
    image.overlap_ = std::max(image.overlap_, static_cast<size_t>(length - 1));
  }
  for (size_t i = 0; i < image.digest_count_; ++i) {
    const char* record = bytes.data() + image.digests_at_ + i * kDigestRecordBytes;
    if (!label_ok(ReadLabel(record + 32))) return invalid;
    // Strictly ascending: FindDigest's binary search depends on it.
    if (i > 0 && std::memcmp(record - kDigestRecordBytes, record, 32) >= 0) return invalid;
  }
  // Moved last, since the loops above read through bytes. The image keeps offsets, not pointers,
  // so they still hold after the move.
  image.bytes_ = std::move(bytes);
  return image;
}

// The view points into bytes_ and must not outlive it. The caller keeps i below pattern_count_;
// nothing here checks it.
std::string_view RuleImage::pattern(size_t i) const {
  const char* record = bytes_.data() + patterns_at_ + i * kPatternRecordBytes;
  return std::string_view(bytes_).substr(pattern_bytes_at_ + GetU32(record + 8), GetU32(record + 12));
}

LabelView RuleImage::pattern_label(size_t i) const {
  const LabelRef label = ReadLabel(bytes_.data() + patterns_at_ + i * kPatternRecordBytes);
  const std::string_view text = std::string_view(bytes_).substr(labels_at_ + label.offset);
  return LabelView{text.substr(0, label.id_bytes), text.substr(label.id_bytes, label.name_bytes)};
}

// Unlike pattern(), this copies, so the strings stay valid without the image.
std::vector<std::string> RuleImage::Patterns() const {
  std::vector<std::string> out;
  out.reserve(pattern_count_);
  for (size_t i = 0; i < pattern_count_; ++i) out.emplace_back(pattern(i));
  return out;
}

std::optional<LabelView> RuleImage::FindDigest(const Digest& digest) const {
  const char* first = bytes_.data() + digests_at_;
  size_t low = 0;
  size_t high = digest_count_;
  // The match, if there is one, lies in [low, high). With three digests the middle one is compared
  // first; a larger target leaves [2, 3), a smaller one [0, 1), and an empty range means no match.
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const int order = std::memcmp(first + mid * kDigestRecordBytes, digest.data(), digest.size());
    if (order == 0) {
      const LabelRef label = ReadLabel(first + mid * kDigestRecordBytes + 32);
      const std::string_view text = std::string_view(bytes_).substr(labels_at_ + label.offset);
      return LabelView{text.substr(0, label.id_bytes), text.substr(label.id_bytes, label.name_bytes)};
    }
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return std::nullopt;
}

}  // namespace kesto::engine
