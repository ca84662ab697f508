#pragma once
// Ed25519 signing for tests: key pairs made through support/ed25519.h and envelopes signed
// over the same domain-separated message that the agent verifies ("kesto/v1/" + kind + one
// zero byte + payload). The message is built here independently of the code under test.

#include <string>
#include <string_view>

#include "base/json.h"
#include "secure/envelope.h"

namespace kesto::testing {

class Signer {
 public:
  // A fresh random key pair.
  Signer();
  // The key pair of a 32-byte private seed, for reproducible keys.
  static Signer FromSeed(std::string_view seed);

  // The raw 32-byte public key and its standard base64 form, as pinned in a Trust.
  const std::string& public_key() const { return public_key_; }
  std::string encoded_public_key() const;

  // The raw 64-byte signature of message, as it stands (no domain separation).
  std::string SignRaw(std::string_view message) const;
  // The raw signature of the domain-separated message for kind and payload.
  std::string Sign(std::string_view kind, std::string_view payload) const;
  // An envelope carrying payload exactly and its signature for kind.
  secure::Envelope Seal(std::string_view kind, std::string_view payload) const;

  // An envelope carrying the compact JSON of record.
  template <typename T>
  secure::Envelope SealRecord(std::string_view kind, const T& record) const {
    auto text = json::Encode(record);
    return Seal(kind, text.ok() ? *text : std::string());
  }

 private:
  Signer(std::string seed, std::string public_key)
      : seed_(std::move(seed)), public_key_(std::move(public_key)) {}
  std::string seed_;
  std::string public_key_;
};

// The message that a signer signs, built without the code under test.
std::string DomainMessage(std::string_view kind, std::string_view payload);

// A trust record with two fresh, distinct keys, and the signers that belong to them.
struct TrustKeys {
  Signer updates;
  Signer licenses;
  secure::Trust trust() const {
    return secure::Trust{updates.encoded_public_key(), licenses.encoded_public_key()};
  }
};

}  // namespace kesto::testing
