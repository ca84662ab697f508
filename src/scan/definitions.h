#pragma once
// The stored definitions as the users of a set need them: what the signature engine and
// the network policy require of a set before it is stored or read (UsersOfDefinitions,
// for every client: client::ClientOptions::definitions), and the set ready for scanning,
// its rules already in an engine (DefinitionsForScan).

#include <memory>

#include "base/result.h"
#include "client/client.h"
#include "engine/engine.h"
#include "model/records.h"
#include "state/definitions.h"

namespace kesto::scan {

// The signature engine and the network policy must both accept a set: the engine's own
// rule checks answer for it without compiling its patterns, which the scan does (or finds
// already compiled) when it builds the engine it uses; the policy is built as a check and
// dropped. A newly stored set is prepared for the next scan: its decoded rules go into the
// definitions cache and its compiled patterns into the pattern cache, so that the update,
// which runs in the background, pays for it, not a scan someone waits for. A cache that
// cannot be written leaves that work to the scan.
state::DefinitionsUsers UsersOfDefinitions();

// options with UsersOfDefinitions() as its definitions' users: how every client that reads
// or updates definitions is opened.
client::ClientOptions WithDefinitionUsers(client::ClientOptions options = {});

// The stored definitions ready for scanning.
struct ScanDefinitions {
  model::Definitions record;  // rules left empty: the engine holds them
  std::unique_ptr<engine::Engine> engine;
  bool from_cache = false;  // the rules came from the definitions cache, undecoded
};

// The store's definitions followed by engine::New over its rules, with the same checks
// and errors as store.Read, for a scan: the decoded rules are kept in the definitions
// cache (scan/definitions_cache.h) and the compiled patterns in the pattern cache, so that
// a file seen before costs one SHA-256 of its bytes and the loading of its entry, and no
// signature check or decoding. The time window is checked every time. With the entry,
// the compiled patterns are loaded only when the engine first reads a file
// (engine::MatcherWhen::kFirstRead): a run whose every verdict was kept reads none. A
// cache that is missing, damaged or cannot be written costs only the work it would have
// saved; the engine answers the same either way.
Result<ScanDefinitions> DefinitionsForScan(const state::DefinitionsStore& store, bool allow_expired);

}  // namespace kesto::scan
