// Opens arbitrary bytes as the engine's rule image, directly and as the payload of a
// decoded-definitions cache entry. Bad input must be refused, never a crash or a read
// outside the bytes. Beyond that an image that opens keeps its invariants: every pattern
// within the engine's limits, labels within theirs, the overlap that of the longest
// pattern, and an image packed from what it holds opens again with the same answers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/internal/rule_image.h"
#include "scan/definitions_cache.h"

namespace {

namespace engine = kesto::engine;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void Exercise(const std::string& bytes, std::string_view probe) {
  auto image = engine::RuleImage::Open(bytes);
  if (!image.ok()) return;
  engine::RuleTables tables;
  size_t longest = 0;
  for (size_t i = 0; i < image->pattern_count(); ++i) {
    const std::string_view pattern = image->pattern(i);
    const engine::LabelView label = image->pattern_label(i);
    Check(pattern.size() >= engine::kMinPatternBytes && pattern.size() <= engine::kMaxPatternBytes,
          "pattern size");
    Check(!label.id.empty() && label.id.size() <= engine::kMaxIDBytes, "ID size");
    Check(!label.name.empty() && label.name.size() <= engine::kMaxNameBytes, "name size");
    longest = std::max(longest, pattern.size());
    tables.patterns.emplace_back(pattern);
    tables.pattern_labels.push_back(engine::RuleLabel{std::string(label.id), std::string(label.name)});
  }
  Check(image->overlap() == (longest == 0 ? 0 : longest - 1), "overlap");
  engine::Digest digest{};
  // An empty probe may have no buffer at all, and memcpy from null is undefined even for 0 bytes.
  if (!probe.empty()) std::memcpy(digest.data(), probe.data(), std::min(probe.size(), digest.size()));
  const auto found = image->FindDigest(digest);
  if (found) {
    Check(!found->id.empty() && found->name.size() <= engine::kMaxNameBytes, "digest label");
    tables.digests.emplace_back(digest, engine::RuleLabel{std::string(found->id), std::string(found->name)});
  }
  // What it holds, packed again, opens with the same answers.
  auto again = engine::RuleImage::Open(engine::RuleImage::Pack(tables));
  Check(again.ok(), "repacked image opens");
  Check(again->Patterns() == image->Patterns(), "patterns survive repacking");
  if (found) Check(again->FindDigest(digest).has_value(), "digest survives repacking");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Exercise(bytes, bytes.size() >= 62 ? std::string_view(bytes).substr(30) : std::string_view());
  if (auto entry = kesto::scan::DecodeDefinitionsEntry(bytes, "key")) Exercise(entry->rule_image, {});
  return 0;
}
