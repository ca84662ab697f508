#include "state/definitions.h"

#include "base/json.h"
#include "platform/path.h"
#include "secure/digest.h"
#include "secure/files.h"

namespace kesto::state {
namespace {

// The users must accept the record; a store given no check accepts none, so that a
// caller who forgot it finds out at once rather than storing what nothing can use.
Error CheckUsable(const DefinitionsCheck& usable, const model::Definitions& definitions) {
  if (!usable) return Error::Message("no check of definitions given");
  return usable(definitions);
}

bool WindowValid(const model::Definitions& definitions, const Time& now) {
  return definitions.created <= now.Add(secure::kClockSkew) && definitions.expires > definitions.created;
}

}  // namespace

std::string DefinitionsStore::path() const { return platform::JoinPath(dir_, kDefinitionsFile); }

Error DefinitionsStore::Decode(std::string_view bytes, model::Definitions& out) const {
  secure::Envelope envelope;
  if (Error err = json::Decode(bytes, envelope); !err.ok()) return err;
  if (Error err = secure::Verify(secure::kKindDefinitions, envelope, update_key_, out); !err.ok()) return err;
  return CheckUsable(users_.check, out);
}

Error DefinitionsStore::CheckTimes(const model::Definitions& definitions, bool allow_expired) const {
  const Time now = Now();
  if (!WindowValid(definitions, now)) return Error::Message("invalid definition timestamps");
  if (!allow_expired && definitions.expires <= now) return Error::Message("definitions expired");
  return Error();
}

Error DefinitionsStore::Read(bool allow_expired, model::Definitions& out) const {
  out = model::Definitions();
  auto bytes = secure::ReadBounded(path());
  if (!bytes.ok()) return bytes.error();
  if (Error err = Decode(*bytes, out); !err.ok()) return err;
  return CheckTimes(out, allow_expired);
}

Result<model::Definitions> CheckDefinitions(const secure::Envelope& fetched, std::string_view update_key,
                                            const DefinitionsCheck& usable, Time now) {
  model::Definitions definitions;
  if (Error err = secure::Verify(secure::kKindDefinitions, fetched, update_key, definitions); !err.ok())
    return err;
  if (Error err = CheckUsable(usable, definitions); !err.ok()) return err;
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
  if (Error err = secure::Verify(secure::kKindDefinitions, stored, update_key, current); !err.ok())
    return err;
  const bool newer = definitions.sequence > current.sequence;
  const bool same = definitions.sequence == current.sequence && fetched.payload.data == stored.payload.data;
  if (!newer && !same) return Error::Message("definition rollback or sequence reuse rejected");
  return Error();
}

Result<model::Definitions> DefinitionsStore::Replace(const secure::Envelope& fetched) const {
  auto definitions = CheckDefinitions(fetched, update_key_, users_.check, Now());
  if (!definitions.ok()) return definitions.error();

  const std::string file = path();
  secure::Envelope stored;
  if (Error err = secure::ReadJSON(file, stored); !err.ok()) {
    if (!err.IsNotFound()) return err;
  } else if (Error rollback = CheckDefinitionsRollback(fetched, *definitions, stored, update_key_);
             !rollback.ok()) {
    return rollback;
  }

  auto text = json::Encode(fetched, json::Style::kIndented);
  if (!text.ok()) return text.error();
  // The users' work is named after the bytes as written: the JSON text and its final
  // line break.
  const std::string key = secure::Hash(*text + '\n');
  if (Error err = secure::WriteJSONText(file, std::move(*text)); !err.ok()) return err;
  if (users_.prepare) users_.prepare(dir_, update_key_, *definitions, key);
  return definitions;
}

}  // namespace kesto::state
