#pragma once
// The quarantine vault: detected files taken out of their place and kept encrypted with
// AES-256-GCM under a key of this installation (vault.key), so that they can no longer
// run or be opened, yet can be given back later as a new file.
//
// Put is all or nothing for the file: it moves the file by a rename into a private hold
// directory beside it, checks its identity and content against what the scan saw, writes
// the encrypted item atomically, and only then deletes it. Every failure before the end
// gives the file back its name by a hard link, which never replaces a file that has
// meanwhile appeared under that name (the file then stays in the hold directory).
//
// A Put killed part-way cannot lose the file's name: before the file moves, the name it
// had is recorded in the hold directory and the hold directory in the vault (holds/), so
// that the next use of the vault (Recover) finds every hold left behind and settles it.
// Put holds the vault's lock file (vault.lock) shared while it runs and Recover holds it
// exclusively, so Recover never touches the hold of a Put that is still running, in this
// process or another one. The system drops the lock of a killed process. Items are only
// ever added.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace kesto::quarantine {

inline constexpr std::string_view kVaultDir = "quarantine";
inline constexpr std::string_view kKeyFile = "vault.key";
inline constexpr std::string_view kItemSuffix = ".json";
inline constexpr std::string_view kHoldPrefix = ".kesto-hold-";
inline constexpr std::string_view kHeldName = "source";
// In a hold directory beside the held file: the record of where it came from.
inline constexpr std::string_view kHoldRecordName = "original";
// In the vault: one record per hold directory that a Put made, until it is gone again.
inline constexpr std::string_view kHoldsDir = "holds";
// In the vault: taken shared by every Put, exclusively by Recover.
inline constexpr std::string_view kLockFile = "vault.lock";
inline constexpr size_t kKeyBytes = 32;
// The largest file that can be quarantined: its item then stays under the JSON limit.
inline constexpr int64_t kMaxFileBytes = 16'777'216;

// One item's description. Bound to the ciphertext as additional authenticated data, in
// the compact encoding of EncodeMetadata.
struct Metadata {
  std::string id;         // 64 lower-case hexadecimal digits
  std::string original;   // the absolute path the file had
  std::string sha256;     // the file content's digest, 64 lower-case hexadecimal digits
  std::string detection;  // the detection name that caused the quarantine
  Time created;           // when the item was stored, in UTC
};

constexpr auto JsonFields(const Metadata*) {
  return std::tuple{json::Field{"id", &Metadata::id}, json::Field{"original", &Metadata::original},
                    json::Field{"sha256", &Metadata::sha256}, json::Field{"detection", &Metadata::detection},
                    json::Field{"created_at", &Metadata::created}};
}

// The content of one item file, <id>.json in the vault.
struct Item {
  Metadata metadata;
  json::Bytes nonce;  // 12 bytes
  json::Bytes data;   // ciphertext followed by the 16-byte tag
};

constexpr auto JsonFields(const Item*) {
  return std::tuple{json::Field{"metadata", &Item::metadata}, json::Field{"nonce", &Item::nonce},
                    json::Field{"data", &Item::data}};
}

// The additional authenticated data of an item: compact JSON, keys in field order, the
// system's string escapes, the time in RFC 3339. Stable across versions, and the same
// bytes again for metadata read back from an item file.
Result<std::string> EncodeMetadata(const Metadata& metadata);

// The steps of Put that touch the file system, in order, for the test seam below.
enum class Step {
  kOpenParent,  // open the file's directory
  kRecordHold,  // record the hold directory in the vault, before it is made
  kMakeHold,    // create the hold directory
  kRecordName,  // record the file's name in the hold directory, before the move
  kMoveToHold,  // rename the file into it
  kOpenHeld,    // open the held file for reading
  kWriteItem,   // write the encrypted item into the vault
  kRemoveHeld,  // delete the held file once the item is stored
  kLinkBack,    // rollback: link the held file back under its name
  kUnlinkHeld,  // rollback: remove the held name once the link exists
  kRemoveHold,  // remove the (empty) hold directory
};

// Where tests reach into Put, Recover, Restore and the key creation; production passes none.
struct Seams {
  // The calls for the vault's records and items, its listings, the key file and the
  // restored file.
  platform::FileSystem* fs = nullptr;  // nullptr: the system's
  // Runs before each step; a non-empty error makes that step fail with it instead.
  std::function<Error(Step)> before;
};

// The hold directories that Put has open, by identity (device and inode). A walk in the
// same process must not enter one while its Put runs: the file inside is on its way into
// the vault. A directory that merely bears the hold prefix is no hold directory, and
// neither is one that a Put left behind (its file could not be given back its name), so
// only identities found here are to be skipped. Whoever runs the Puts and the walk owns
// one (a scan run); safe from any thread.
class OpenHolds {
 public:
  bool Contains(const platform::FileInfo& dir) const;
  // Put's: from just before the file moves in until Put returns.
  void Add(const platform::FileInfo& dir);
  void Remove(const platform::FileInfo& dir);

 private:
  mutable std::mutex mu_;
  std::vector<platform::FileInfo> open_;  // guarded by mu_
};

// Quarantines the file at path. expected_sha256 is the digest that the engine reported
// (compared exactly, so upper-case digits never match) and detection its name. Creates
// the vault directory and its key as needed. With holds, the hold directory is in it
// while Put runs.
// Errors: the platform's; "quarantine requires a regular file <=16 MiB";
// "file held by an unfinished quarantine; the next use of the vault settles it" (a file in
// a hold directory of this vault that Recover has not settled yet: it is not stored under
// the hold directory's path);
// "source retained at <held path>: <cause>"; "source identity changed; quarantine
// refused"; "source changed since detection; quarantine refused"; "encrypted copy stored
// but source remains at <held path>: <cause>" (the item stays in the vault).
Result<Metadata> Put(const std::string& vault, const std::string& path, std::string_view expected_sha256,
                     std::string_view detection, const Seams& seams = {}, OpenHolds* holds = nullptr);

// What became of one hold directory that a Put left behind, because the process ended
// during the Put or the file's name had been taken when the Put gave it back.
struct Recovered {
  enum class Outcome {
    kReturned,  // the file is back under its own name
    kStored,    // the file is in the vault as item (it was already, or now)
    kFailed,    // the hold stays as it is, for error; the next use tries again
  };
  Outcome outcome = Outcome::kFailed;
  std::string original;   // the file's absolute path; empty when unknown
  Metadata item;          // kStored: the item that holds the file
  std::string detection;  // the detection that the Put was for
  Error error;            // kFailed: why
};

// Settles the hold directories that Puts of this vault left behind, and removes the
// temporary files that an interrupted write left in the vault. A held file goes back to
// its name when that is free (or is found there already), is finished into the vault when
// its item was stored before the end, and otherwise is stored in the vault under its true
// original path and digest. Nothing is done while a Put of this vault runs anywhere (the
// vault's lock is taken without waiting): its hold is left alone until the next use. A
// vault without holds or temporaries is not touched (a missing vault is not created).
// Each hold settled or failed is one entry, in the order of the holds' records.
// seams.fs lists, writes and removes (seams.before is not called here).
std::vector<Recovered> Recover(const std::string& vault, const Seams& seams = {});

// The metadata of every item, in byte order of the item file names; nothing is decrypted
// and nothing is created. A missing vault lists nothing; the first unreadable or malformed
// item fails the whole, and so does an item that is not one Put could have written (a
// file name that is no ID, an item under another item's name, an empty digest, path or
// time, a nonce of the wrong size): "<item path>: <what is wrong>".
Result<std::vector<Metadata>> List(const std::string& vault);

// Decrypts the item id into a new file at destination, mode 0600, that never overwrites
// anything and appears under its name only once whole (secure::NewFile): a failed or
// killed restore leaves nothing there. The item stays.
// Restore only reads the vault: a missing vault.key is the platform's not-found error for
// it, and no key is ever created here.
// Errors: "invalid quarantine ID", the item file's read or parse error, "quarantine
// identity mismatch", "invalid quarantine item digest|path|time", "invalid nonce", the
// key's read error, the cipher's error, "quarantine digest mismatch", the platform's.
Error Restore(const std::string& vault, std::string_view id, const std::string& destination,
              const Seams& seams = {});

}  // namespace kesto::quarantine
