/*
 * Keeps a seed with the public key derived from it, and signs from the seed each time. Seal and
 * Sign pass through DomainMessage before SignRaw, so a signature holds for one kind only.
 */
#include "support/signing.h"

#include "base/base64.h"
#include "support/ed25519.h"

namespace kesto::testing {

Signer::Signer() { *this = FromSeed(Ed25519RandomSeed()); }

Signer Signer::FromSeed(std::string_view seed) { return Signer(std::string(seed), Ed25519PublicKey(seed)); }

std::string Signer::encoded_public_key() const { return Base64Encode(public_key_); }

std::string Signer::SignRaw(std::string_view message) const { return Ed25519Sign(seed_, message); }

std::string Signer::Sign(std::string_view kind, std::string_view payload) const {
  return SignRaw(DomainMessage(kind, payload));
}

secure::Envelope Signer::Seal(std::string_view kind, std::string_view payload) const {
  return secure::Envelope{json::Bytes{std::string(payload)}, json::Bytes{Sign(kind, payload)}};
}

std::string DomainMessage(std::string_view kind, std::string_view payload) {
  std::string message = "kesto/v1/";
  message += kind;
  // Appended as a char, since the literal "\0" would add nothing. It marks where kind ends: "ab"
  // with "c" differs from "a" with "bc".
  message += '\0';
  message += payload;
  return message;
}

}  // namespace kesto::testing
