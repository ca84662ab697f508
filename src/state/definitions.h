#pragma once
// The definitions store of a state directory: definitions.json holds the envelope of the
// last accepted set, exactly as the server sent it, and moves only forward.
//
// The store checks signatures, time windows and sequences. Whether the programs that use
// a set (the signature engine, the network policy) can use it, and what they build from a
// new one, is theirs to say: they come in as DefinitionsUsers, so that the store needs
// neither of them.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "model/records.h"
#include "secure/envelope.h"

namespace kesto::state {

inline constexpr std::string_view kDefinitionsFile = "definitions.json";

// Whether the users of definitions can use a record: their first error, else none.
using DefinitionsCheck = std::function<Error(const model::Definitions& definitions)>;

// What the users of definitions require of a set and prepare from a new one.
struct DefinitionsUsers {
  // Must be given: a store without it accepts nothing.
  DefinitionsCheck check;
  // Called once a new set is stored, with the state directory, the update key, the record
  // and the SHA-256 of definitions.json as written, so that the work a first use of the
  // set would do is done now; what it cannot do is left to that use. May be empty.
  std::function<void(const std::string& dir, std::string_view update_key,
                     const model::Definitions& definitions, const std::string& file_hash)>
      prepare;
};

// A fetched definitions set: verified with update_key and decoded (Verify's errors), usable
// (usable's errors), created at most five minutes ahead of now, expiring after its creation
// and after now ("update expired or invalid timestamps").
Result<model::Definitions> CheckDefinitions(const secure::Envelope& fetched, std::string_view update_key,
                                            const DefinitionsCheck& usable, Time now);

// Definitions accepted by CheckDefinitions against the set stored before: the stored set
// must verify with update_key (Verify's error), and the fetched one must have a higher
// sequence or be byte for byte the stored payload ("definition rollback or sequence reuse
// rejected").
Error CheckDefinitionsRollback(const secure::Envelope& fetched, const model::Definitions& definitions,
                               const secure::Envelope& stored, std::string_view update_key);

class DefinitionsStore {
 public:
  // The store of dir, verifying with update_key and reading the time from clock (never
  // empty). Holds nothing mutable; any thread may use it.
  DefinitionsStore(std::string dir, std::string update_key, DefinitionsUsers users,
                   std::function<Time()> clock)
      : dir_(std::move(dir)),
        update_key_(std::move(update_key)),
        users_(std::move(users)),
        clock_(std::move(clock)) {}

  const std::string& dir() const { return dir_; }
  const std::string& update_key() const { return update_key_; }
  // definitions.json of the directory.
  std::string path() const;
  Time Now() const { return clock_(); }

  // The checks of stored definitions that depend on the file's bytes alone: the envelope
  // decoded, verified with the update key, and the record usable. out gets the record as
  // far as it was decoded.
  Error Decode(std::string_view bytes, model::Definitions& out) const;

  // The checks that depend on the time, made on every read: "invalid definition
  // timestamps", and with allow_expired false "definitions expired".
  Error CheckTimes(const model::Definitions& definitions, bool allow_expired) const;

  // The stored definitions, verified with the update key and checked the way an update
  // checks them; out gets the record as far as it was decoded, also together with an
  // error (the zero record when reading or the signature failed). Errors: the read's own
  // (a missing file is recognisable with IsNotFound), Decode's and CheckTimes'.
  Error Read(bool allow_expired, model::Definitions& out) const;

  // Checks fetched (CheckDefinitions, and CheckDefinitionsRollback against the stored set)
  // and only then replaces definitions.json in one step, then lets the users prepare the
  // new set. On any failure the stored file is left exactly as it was.
  Result<model::Definitions> Replace(const secure::Envelope& fetched) const;

 private:
  const std::string dir_;
  const std::string update_key_;
  const DefinitionsUsers users_;
  const std::function<Time()> clock_;
};

}  // namespace kesto::state
