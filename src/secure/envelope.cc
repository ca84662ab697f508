/*
 * Checks Ed25519 signatures over a kind and a payload against a pinned base64 key. VerifySignature
 * decodes the key, rebuilds the signed bytes through SignedMessage and hands both to the crypto
 * layer. Validate puts the two pinned keys through the same decoding, so a key it accepts is not
 * refused later as invalid.
 */
#include "secure/envelope.h"

#include <memory>
#include <optional>

#include "base/base64.h"
#include "secure/crypto.h"

namespace kesto::secure {

namespace {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

const Error& InvalidKey() {
  static const Error err = Error::Message("invalid pinned public key");
  return err;
}

const Error& VerificationFailed() {
  static const Error err = Error::Message("signature verification failed");
  return err;
}

std::optional<std::string> DecodeKey(std::string_view encoded) {
  auto key = Base64Decode(encoded);
  if (!key || key->size() != kPublicKeyBytes) return std::nullopt;
  return key;
}

}  // namespace

Error Trust::Validate() const {
  if (!DecodeKey(updates) || !DecodeKey(licenses)) return InvalidKey();
  if (updates == licenses) return Error::Message("license and update signing keys must be separate");
  return Error();
}

std::string SignedMessage(std::string_view kind, std::string_view payload) {
  static constexpr std::string_view kPrefix = "kesto/v1/";
  std::string message;
  // For kind "release" and a two-byte payload this is 9 + 7 + 1 + 2 = 19 bytes.
  message.reserve(kPrefix.size() + kind.size() + 1 + payload.size());
  message.append(kPrefix);
  message.append(kind);
  // Marks where the kind ends: without it, kind "a" with payload "bc" and kind "ab" with payload
  // "c" would give the same message.
  message.push_back('\0');
  message.append(payload);
  return message;
}

Error VerifySignature(std::string_view kind, const Envelope& envelope, std::string_view encoded_key) {
  auto key = DecodeKey(encoded_key);
  if (!key) return InvalidKey();
  if (envelope.signature.data.size() != kSignatureBytes) return VerificationFailed();
  if (!crypto::VerifyEd25519(*key, SignedMessage(kind, envelope.payload.data), envelope.signature.data)) {
    return VerificationFailed();
  }
  return Error();
}

}  // namespace kesto::secure
