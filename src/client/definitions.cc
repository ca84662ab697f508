// The definitions store: definitions.json holds the envelope of the last accepted set,
// exactly as the server sent it, and moves only forward.

#include <chrono>

#include "client/client.h"
#include "engine/engine.h"
#include "network/policy.h"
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

}  // namespace

Error Client::Definitions(bool allow_expired, model::Definitions& out) const {
  out = model::Definitions();
  secure::Envelope envelope;
  if (Error err = secure::ReadJSON(PathOf(kDefinitionsFile), envelope); !err.ok()) return err;
  if (Error err = secure::Verify(secure::kKindDefinitions, envelope, config_.trust.updates, out); !err.ok()) return err;
  if (Error err = CheckUsable(out); !err.ok()) return err;
  const Time now = Now();
  if (!WindowValid(out, now)) return Error::Message("invalid definition timestamps");
  if (!allow_expired && out.expires <= now) return Error::Message("definitions expired");
  return Error();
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

  if (Error err = secure::WriteJSON(path, fetched); !err.ok()) return err;
  return definitions;
}

}  // namespace kesto::client
