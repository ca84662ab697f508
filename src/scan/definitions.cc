#include "scan/definitions.h"

#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "network/policy/policy.h"
#include "platform/file_system.h"
#include "platform/path.h"
#include "platform/scheduling.h"
#include "scan/definitions_cache.h"
#include "secure/digest.h"
#include "secure/files.h"
#include "secure/keyed_cache.h"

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
    std::string digest = secure::Hash(*image);
    (void)DefinitionsCache(platform::JoinPath(dir, kDefinitionsCacheDir))
        .Store(file_hash, EncodeDefinitionsEntry(update_key, definitions, *image, digest));
    (void)engine::NewFromImage(std::move(*image), platform::JoinPath(dir, kPatternCacheDir),
                               engine::MatcherWhen::kAtOnce, std::move(digest));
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

// The key of the one entry in the cache's directory, which is all a store leaves there;
// nothing when there are none or several.
std::optional<std::string> OnlyEntryKey(const std::string& dir) {
  auto entries = platform::SystemFileSystem().List(dir);
  if (!entries.ok()) return std::nullopt;
  std::optional<std::string> only;
  for (const platform::DirEntry& entry : *entries) {
    if (!entry.name.ends_with(kDefinitionsCacheSuffix)) continue;
    std::string key = entry.name.substr(0, entry.name.size() - kDefinitionsCacheSuffix.size());
    if (!secure::IsCacheKey(key)) continue;
    if (only) return std::nullopt;
    only = std::move(key);
  }
  return only;
}

// The entry for the definitions file at path as it reads now. Its name is the file's
// SHA-256, and hashing the file takes about as long as reading and checking the entry
// (its own SHA-256 over 0.6 MB with a full set): so the one entry there is is loaded on a
// thread of its own while this one hashes the file, and kept only when its key is the
// hash. Any other case loads the entry of the hash after it, as without the thread.
std::optional<std::string> LoadEntryFor(const std::string& path, const std::string& cache_dir,
                                        const DefinitionsCache& cache) {
  // On a single core the second thread would only add its own start.
  const std::optional<std::string> guess =
      platform::UsableCores() > 1 ? OnlyEntryKey(cache_dir) : std::nullopt;
  // The loader's result, written by it alone until the join below, read after it.
  std::optional<std::string> loaded;
  std::thread loader;
  if (guess) {
    try {
      loader = std::thread([&cache, &guess, &loaded] { loaded = cache.Load(*guess); });
    } catch (const std::system_error&) {
      // No thread to be had: the entry is loaded after the hash, as without one.
    }
  }
  const std::optional<std::string> key = HashOfFile(path);
  if (loader.joinable()) loader.join();
  if (!key) return std::nullopt;
  if (guess && *guess == *key && loaded) return loaded;
  return cache.Load(*key);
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
  const std::string cache_dir = platform::JoinPath(store.dir(), kDefinitionsCacheDir);
  const DefinitionsCache cache(cache_dir);

  // The entry of exactly these bytes, when there is a usable one.
  {
    if (auto entry = LoadEntryFor(path, cache_dir, cache)) {
      if (auto decoded = DecodeDefinitionsEntry(std::move(*entry), store.update_key())) {
        if (Error err = store.CheckTimes(decoded->record, allow_expired); !err.ok()) return err;
        // A rule image of the wrong shape is as good as no entry.
        if (auto engine =
                engine::NewFromImage(std::move(decoded->rule_image), pattern_dir,
                                     engine::MatcherWhen::kFirstRead, std::move(decoded->rule_image_digest));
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
                    EncodeDefinitionsEntry(store.update_key(), out.record, out.engine->rule_image(),
                                           out.engine->rule_image_digest()));
  out.record.rules.clear();
  return out;
}

}  // namespace kesto::scan
