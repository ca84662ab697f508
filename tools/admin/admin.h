#pragma once
// The administrator's operations: Ed25519 key pairs, signed definitions and release
// manifests for the management server, maintenance permits for one device, and the
// organisation profile that setup reads.
//
// Signing uses the same domain-separated message that agents verify ("kesto/v1/" + kind +
// one zero byte + payload), and every signature is checked against the public key before
// anything is written. What agents would refuse (a bad rule, an empty window, a permit
// longer than 15 minutes) is refused here, before it is signed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "model/records.h"
#include "secure/envelope.h"

namespace kesto::tools {

// An Ed25519 private key loaded for signing. The key never leaves this object.
class SigningKey {
 public:
  // Reads a PKCS#8 PEM private key, as MakeKeyPair writes it; anything else is refused
  // with "<path>: not an Ed25519 private key in PEM form".
  static Result<SigningKey> Load(const std::string& path);

  // Standard base64 of the raw 32-byte public key, as agents pin it.
  const std::string& public_key() const { return public_key_; }

  // An envelope of payload, exactly as given, signed for kind.
  Result<secure::Envelope> Seal(std::string_view kind, std::string_view payload) const;

  struct Key;

 private:
  SigningKey(std::shared_ptr<Key> key, std::string public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}
  std::shared_ptr<Key> key_;
  std::string public_key_;
};

// Makes a key pair: <prefix>.key, the private key as PKCS#8 PEM (admin/key.h; mode 0600
// on POSIX systems), and <prefix>.pub, the pinned form of the public key and a line break.
// Both are created exclusively on every platform (an existing key is never replaced).
// Returns the public key text.
Result<std::string> MakeKeyPair(const std::string& prefix);

// The public key text of a .pub file (surrounding white space removed), checked to be
// base64 of 32 bytes.
Result<std::string> ReadPublicKey(const std::string& path);

// Creates path exclusively with mode and data; removed again when writing fails.
Error WriteNewFile(const std::string& path, std::string_view data, uint32_t mode);

struct DefinitionsOptions {
  uint64_t sequence = 0;  // 0: keep the draft's
  std::chrono::nanoseconds valid_for = std::chrono::hours(24 * 7);
};

// Reads a definitions draft (the record's JSON; created_at and expires_at may be left
// out: they become now and now + valid_for), checks it as agents will (sequence not 0,
// expiry after creation, the signature engine and the network policy accept it), signs
// its compact JSON with the update key and writes the envelope to out (replaced in one
// step, so a server serving out never sees half a file).
Result<model::Definitions> SignDefinitions(const SigningKey& key, const std::string& draft,
                                           const std::string& out, const DefinitionsOptions& options,
                                           const Time& now);

struct ArtifactFile {
  std::string os;
  std::string arch;
  std::string path;
};

struct ReleaseOptions {
  uint64_t sequence = 0;
  std::string version;
  std::chrono::nanoseconds valid_for = std::chrono::hours(24 * 30);
  std::vector<ArtifactFile> artifacts;
  std::string artifacts_dir;  // when set, each executable is copied there under its digest
};

// Describes each executable (lower-case SHA-256 and size), signs the manifest with the
// update key and writes the envelope to out (replaced in one step).
Result<model::Release> SignRelease(const SigningKey& key, const ReleaseOptions& options,
                                   const std::string& out, const Time& now);

inline constexpr std::chrono::minutes kMaxPermitValidity{15};

struct PermitOptions {
  std::string device_id;
  std::string action;  // "stop" or "uninstall"
  std::chrono::nanoseconds valid_for = kMaxPermitValidity;
};

// A maintenance permit with a fresh random ID, issued now, signed with the administration
// key and written to out, which must not exist yet.
Result<model::Maintenance> IssuePermit(const SigningKey& key, const PermitOptions& options,
                                       const std::string& out, const Time& now);

// The organisation profile (.kesto): only public material.
struct Profile {
  std::string server;
  secure::Trust trust;
};

constexpr auto JsonFields(const Profile*) {
  return std::tuple{json::Field{"server", &Profile::server}, json::Field{"trust", &Profile::trust}};
}

// Checks the origin and the keys as agents will, and writes the profile to out (indented
// JSON, replaced in one step).
Error WriteProfile(const Profile& profile, const std::string& out);

}  // namespace kesto::tools
