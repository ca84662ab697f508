#pragma once
// Signed envelopes and the two pinned trust keys. Everything the agent accepts as an
// instruction arrives as an envelope: the record's exact JSON bytes and an Ed25519
// signature over "kesto/v1/" + kind + one zero byte + payload. Pure functions; any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace kesto::secure {

inline constexpr std::string_view kKindDefinitions = "definitions";
inline constexpr std::string_view kKindRelease = "release";
inline constexpr std::string_view kKindMaintenance = "maintenance";

// How far ahead of this machine's clock the creation time of signed definitions or of a
// signed release may lie and still be accepted: the server's and the device's clocks
// drift apart by that much without either being wrong. (A maintenance permit, which
// authorises a stop, is allowed far less: see its acceptance rule.)
inline constexpr std::chrono::minutes kClockSkew{5};

// A signed record, stored and passed on exactly as received.
struct Envelope {
  json::Bytes payload;
  json::Bytes signature;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

constexpr auto JsonFields(const Envelope*) {
  return std::tuple{json::Field{"payload", &Envelope::payload},
                    json::Field{"signature", &Envelope::signature}};
}

// The pinned public keys: standard base64 of 32-byte Ed25519 keys.
struct Trust {
  std::string updates;   // signs "definitions" and "release"
  std::string licenses;  // signs "maintenance"

  // "invalid pinned public key" for a key that is not base64 of 32 bytes (update key
  // first); "license and update signing keys must be separate" for equal texts.
  Error Validate() const;
};

constexpr auto JsonFields(const Trust*) {
  return std::tuple{json::Field{"updates_ed25519", &Trust::updates},
                    json::Field{"licenses_ed25519", &Trust::licenses}};
}

// The message that is signed for kind and payload.
std::string SignedMessage(std::string_view kind, std::string_view payload);

// Checks the key ("invalid pinned public key") and the signature over the domain-separated
// message ("signature verification failed"); decodes nothing.
Error VerifySignature(std::string_view kind, const Envelope& envelope, std::string_view encoded_key);

// Verifies the envelope, then decodes its payload into out. After a failed check out is
// untouched; a payload that is not JSON leaves it untouched too.
template <typename T>
Error Verify(std::string_view kind, const Envelope& envelope, std::string_view encoded_key, T& out) {
  if (Error err = VerifySignature(kind, envelope, encoded_key); !err.ok()) return err;
  return json::Decode(envelope.payload.data, out);
}

}  // namespace kesto::secure
