#pragma once
// The stored definitions once decoded, kept in the state directory so that a scan over a
// definitions file seen before skips the signature check, the JSON decoding and the rule
// decoding (most of a scan's start-up with a full set).
//
// An entry is named after the SHA-256 of the exact bytes of definitions.json it was made
// from, and is made only from bytes that passed every check of the definitions store
// (state::DefinitionsStore::Read) but the time window. It is used only for a file whose
// bytes hash to its name now, by the program version that made it and with the pinned
// update key it was verified with: another file, another program or a re-pinned key finds
// no entry and decodes afresh.
// Entries are checked against damage (secure/keyed_cache.h) and their contents against
// the shapes written; anything wrong is rebuilt, never a failure. The signed file stays
// the authority: the cache holds only what was decoded from it, and whoever could write a
// forged entry into the private state directory could as well replace the pinned keys.

#include <optional>
#include <string>
#include <string_view>

#include "model/records.h"
#include "secure/keyed_cache.h"

namespace kesto::scan {

// The state directory's subdirectory of the cache.
inline constexpr std::string_view kDefinitionsCacheDir = "definitions-cache";
// The state directory's subdirectory of the compiled patterns (engine/pattern_cache.h).
inline constexpr std::string_view kPatternCacheDir = "pattern-cache";

// What an entry holds: the record without its rules, and the engine's image of the rules.
struct DecodedDefinitions {
  model::Definitions record;  // rules empty
  std::string rule_image;     // engine::Engine::rule_image()
  std::string
      rule_image_digest;  // engine::Engine::rule_image_digest(), kept so that no start hashes the image
};

// An entry's payload: the program version and the update key it is valid for, the record
// as compact JSON without rules, the rule image's SHA-256 (hexadecimal, rule_image_digest:
// engine::Engine::rule_image_digest()), then the rule image, each but the last preceded by
// its length (four bytes, this machine's order).
std::string EncodeDefinitionsEntry(std::string_view update_key, const model::Definitions& record,
                                   std::string_view rule_image, std::string_view rule_image_digest);

// The contents of payload when it is an entry for update_key made by this program
// version; nothing for anything else. The rule image is returned as it is: the engine
// checks its shape when it opens it.
std::optional<DecodedDefinitions> DecodeDefinitionsEntry(std::string payload, std::string_view update_key);

// The suffix of an entry's file name, after its key.
inline constexpr std::string_view kDefinitionsCacheSuffix = ".bin";

class DefinitionsCache : public secure::KeyedCache {
 public:
  explicit DefinitionsCache(std::string dir)
      : KeyedCache(std::move(dir), "kesto-definitions 2 ", kDefinitionsCacheSuffix) {}
};

}  // namespace kesto::scan
