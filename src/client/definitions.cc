// The definitions store: definitions.json holds the envelope of the last accepted set,
// exactly as the server sent it, and moves only forward.

#include <chrono>
#include <optional>

#include "client/client.h"
#include "client/definitions_cache.h"
#include "engine/engine.h"
#include "network/policy/policy.h"
#include "secure/digest.h"
#include "secure/files.h"

namespace kesto::client {
namespace {

// Tolerance for a creation time ahead of this machine's clock.
constexpr std::chrono::minutes kClockSkew{5};

// The signature engine and the network policy must both accept the record. The engine's
// own rule checks answer for it without compiling its patterns, which the scan does (or
// finds already compiled) when it builds the engine it uses; the policy is built as a
// check and dropped.
Error CheckUsable(const model::Definitions& definitions) {
  if (Error err = engine::Validate(definitions); !err.ok()) return err;
  if (auto policy = network::Policy::New(definitions); !policy.ok()) return policy.error();
  return Error();
}

bool WindowValid(const model::Definitions& definitions, const Time& now) {
  return definitions.created <= now.Add(kClockSkew) && definitions.expires > definitions.created;
}

// The checks of stored definitions that depend on the file's bytes alone: what a cache
// entry made from the same bytes stands for.
Error DecodeStored(std::string_view bytes, std::string_view update_key, model::Definitions& out) {
  secure::Envelope envelope;
  if (Error err = json::Decode(bytes, envelope); !err.ok()) return err;
  if (Error err = secure::Verify(secure::kKindDefinitions, envelope, update_key, out); !err.ok()) return err;
  return CheckUsable(out);
}

// The checks that depend on the time, made on every read.
Error CheckTimes(const model::Definitions& definitions, const Time& now, bool allow_expired) {
  if (!WindowValid(definitions, now)) return Error::Message("invalid definition timestamps");
  if (!allow_expired && definitions.expires <= now) return Error::Message("definitions expired");
  return Error();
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

ScanDefinitions::ScanDefinitions() = default;
ScanDefinitions::ScanDefinitions(ScanDefinitions&&) noexcept = default;
ScanDefinitions& ScanDefinitions::operator=(ScanDefinitions&&) noexcept = default;
ScanDefinitions::~ScanDefinitions() = default;

Error Client::Definitions(bool allow_expired, model::Definitions& out) const {
  out = model::Definitions();
  auto bytes = secure::ReadBounded(PathOf(kDefinitionsFile));
  if (!bytes.ok()) return bytes.error();
  if (Error err = DecodeStored(*bytes, config_.trust.updates, out); !err.ok()) return err;
  return CheckTimes(out, Now(), allow_expired);
}

Result<ScanDefinitions> Client::DefinitionsForScan(bool allow_expired) const {
  const std::string path = PathOf(kDefinitionsFile);
  const std::string pattern_dir = PathOf(kPatternCacheDir);
  const DefinitionsCache cache(PathOf(kDefinitionsCacheDir));

  // The entry of exactly these bytes, when there is a usable one.
  if (auto key = HashOfFile(path)) {
    if (auto entry = cache.Load(*key)) {
      if (auto decoded = DecodeDefinitionsEntry(std::move(*entry), config_.trust.updates)) {
        if (Error err = CheckTimes(decoded->record, Now(), allow_expired); !err.ok()) return err;
        // A rule image of the wrong shape is as good as no entry.
        if (auto engine = engine::NewFromImage(std::move(decoded->rule_image), pattern_dir); engine.ok()) {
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
  if (Error err = DecodeStored(*bytes, config_.trust.updates, out.record); !err.ok()) return err;
  if (Error err = CheckTimes(out.record, Now(), allow_expired); !err.ok()) return err;
  auto engine = engine::New(out.record, pattern_dir);
  if (!engine.ok()) return engine.error();
  out.engine = std::move(*engine);
  (void)cache.Store(secure::Hash(*bytes),
                    EncodeDefinitionsEntry(config_.trust.updates, out.record, out.engine->rule_image()));
  out.record.rules.clear();
  return out;
}

Result<model::Definitions> CheckDefinitions(const secure::Envelope& fetched, std::string_view update_key, Time now) {
  model::Definitions definitions;
  if (Error err = secure::Verify(secure::kKindDefinitions, fetched, update_key, definitions); !err.ok()) return err;
  if (Error err = CheckUsable(definitions); !err.ok()) return err;
  if (definitions.expires <= now || !WindowValid(definitions, now)) {
    return Error::Message("update expired or invalid timestamps");
  }
  return definitions;
}

Error CheckDefinitionsRollback(const secure::Envelope& fetched, const model::Definitions& definitions,
                               const secure::Envelope& stored, std::string_view update_key) {
  // A stored file that no longer verifies blocks every update until someone removes it:
  // the reference for anti-rollback is never replaced by what the server says.
  model::Definitions current;
  if (Error err = secure::Verify(secure::kKindDefinitions, stored, update_key, current); !err.ok()) return err;
  const bool newer = definitions.sequence > current.sequence;
  const bool same = definitions.sequence == current.sequence && fetched.payload.data == stored.payload.data;
  if (!newer && !same) return Error::Message("definition rollback or sequence reuse rejected");
  return Error();
}

Result<model::Definitions> Client::Update(const Context& ctx) const {
  secure::Envelope fetched;
  if (Error err = Request(ctx, "GET", "/v1/definitions", nullptr, fetched); !err.ok()) return err;
  auto definitions = CheckDefinitions(fetched, config_.trust.updates, Now());
  if (!definitions.ok()) return definitions.error();

  const std::string path = PathOf(kDefinitionsFile);
  secure::Envelope stored;
  if (Error err = secure::ReadJSON(path, stored); !err.ok()) {
    if (!err.IsNotFound()) return err;
  } else if (Error rollback = CheckDefinitionsRollback(fetched, *definitions, stored, config_.trust.updates);
             !rollback.ok()) {
    return rollback;
  }

  auto text = json::Encode(fetched, json::Style::kIndented);
  if (!text.ok()) return text.error();
  // The entry is named after the bytes as written: the JSON text and its final line break.
  const std::string key = secure::Hash(*text + '\n');
  if (Error err = secure::WriteJSONText(path, std::move(*text)); !err.ok()) return err;
  // The next scan starts from the decoded rules instead of checking and decoding the new
  // set again; a cache that cannot be written leaves that work to the scan.
  if (auto image = engine::RuleImageOf(*definitions); image.ok()) {
    (void)DefinitionsCache(PathOf(kDefinitionsCacheDir))
        .Store(key, EncodeDefinitionsEntry(config_.trust.updates, *definitions, *image));
  }
  return definitions;
}

}  // namespace kesto::client
