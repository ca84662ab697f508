#include "scan/definitions.h"

#include <optional>
#include <string>

#include "network/policy/policy.h"
#include "platform/path.h"
#include "scan/definitions_cache.h"
#include "secure/digest.h"
#include "secure/files.h"

namespace kesto::scan {
namespace {

Error CheckUsable(const model::Definitions& definitions) {
  if (Error err = engine::Validate(definitions); !err.ok()) return err;
  if (auto policy = network::Policy::New(definitions); !policy.ok()) return policy.error();
  return Error();
}

void Prepare(const std::string& dir, std::string_view update_key, const model::Definitions& definitions,
             const std::string& file_hash) {
  if (auto image = engine::RuleImageOf(definitions); image.ok()) {
    (void)DefinitionsCache(platform::JoinPath(dir, kDefinitionsCacheDir))
        .Store(file_hash, EncodeDefinitionsEntry(update_key, definitions, *image));
    (void)engine::NewFromImage(std::move(*image), platform::JoinPath(dir, kPatternCacheDir));
  }
}

// The SHA-256 of the file at path as it reads now, through one small buffer; nothing when
// it cannot be read.
std::optional<std::string> HashOfFile(const std::string& path) {
  auto file = secure::OpenRead(path);
  if (!file.ok()) return std::nullopt;
  auto digest = secure::HashFile(*file);
  if (!digest.ok()) return std::nullopt;
  return std::move(digest->sha256);
}

}  // namespace

state::DefinitionsUsers UsersOfDefinitions() { return state::DefinitionsUsers{&CheckUsable, &Prepare}; }

client::ClientOptions WithDefinitionUsers(client::ClientOptions options) {
  options.definitions = UsersOfDefinitions();
  return options;
}

Result<ScanDefinitions> DefinitionsForScan(const state::DefinitionsStore& store, bool allow_expired) {
  const std::string path = store.path();
  const std::string pattern_dir = platform::JoinPath(store.dir(), kPatternCacheDir);
  const DefinitionsCache cache(platform::JoinPath(store.dir(), kDefinitionsCacheDir));

  // The entry of exactly these bytes, when there is a usable one.
  if (auto key = HashOfFile(path)) {
    if (auto entry = cache.Load(*key)) {
      if (auto decoded = DecodeDefinitionsEntry(std::move(*entry), store.update_key())) {
        if (Error err = store.CheckTimes(decoded->record, allow_expired); !err.ok()) return err;
        // A rule image of the wrong shape is as good as no entry.
        if (auto engine = engine::NewFromImage(std::move(decoded->rule_image), pattern_dir,
                                               engine::MatcherWhen::kFirstRead);
            engine.ok()) {
          ScanDefinitions out;
          out.record = std::move(decoded->record);
          out.engine = std::move(*engine);
          out.from_cache = true;
          return out;
        }
      }
    }
  }

  // The bytes read here are the ones checked, and the ones the new entry is named after,
  // whatever happened to the file since it was hashed above.
  auto bytes = secure::ReadBounded(path);
  if (!bytes.ok()) return bytes.error();
  ScanDefinitions out;
  if (Error err = store.Decode(*bytes, out.record); !err.ok()) return err;
  if (Error err = store.CheckTimes(out.record, allow_expired); !err.ok()) return err;
  auto engine = engine::New(out.record, pattern_dir);
  if (!engine.ok()) return engine.error();
  out.engine = std::move(*engine);
  (void)cache.Store(secure::Hash(*bytes),
                    EncodeDefinitionsEntry(store.update_key(), out.record, out.engine->rule_image()));
  out.record.rules.clear();
  return out;
}

}  // namespace kesto::scan
