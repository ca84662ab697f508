/*
 * Checks Ed25519 signatures over messages that carry the kind of record they were signed for.
 * VerifySignature decodes the key, checks the signature's length, rebuilds the message with
 * SignedMessage and passes all three to OpenSSL. Trust::Validate uses the same key decoding, so
 * both accept the same key format.
 */
#include "secure/envelope.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "base/base64.h"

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
  // Checks form only: text that decodes to 31 or 33 bytes is refused just like text that is not
  // base64.
  if (!key || key->size() != kPublicKeyBytes) return std::nullopt;
  return key;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Pure Ed25519 (no pre-hash, no context): a digest-verify with no digest named.
bool VerifyEd25519(const std::string& key, std::string_view message, const std::string& signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The chain stops at the first failure, so OpenSSL is never handed a null key or context.
  bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A refused signature leaves entries on this thread's OpenSSL error queue; nobody reads them.
  ERR_clear_error();
  return ok;
}

}  // namespace

Error Trust::Validate() const {
  // Runs before the comparison, so two identical malformed keys are reported as invalid, not as
  // shared.
  if (!DecodeKey(updates) || !DecodeKey(licenses)) return InvalidKey();
  if (updates == licenses) return Error::Message("license and update signing keys must be separate");
  return Error();
}

std::string SignedMessage(std::string_view kind, std::string_view payload) {
  static constexpr std::string_view kPrefix = "kesto/v1/";
  std::string message;
  // For "release" the part before the payload is 9 + 7 + 1 = 17 bytes.
  message.reserve(kPrefix.size() + kind.size() + 1 + payload.size());
  message.append(kPrefix);
  message.append(kind);
  // The zero byte marks where the kind ends. Without it, kind "a" with payload "bc" and kind "ab"
  // with payload "c" would sign the same bytes; this holds as long as no kind contains a zero
  // byte.
  message.push_back('\0');
  message.append(payload);
  return message;
}

Error VerifySignature(std::string_view kind, const Envelope& envelope, std::string_view encoded_key) {
  auto key = DecodeKey(encoded_key);
  if (!key) return InvalidKey();
  // A wrong length gives the same error as a signature that does not match, and is refused before
  // the payload is copied into a message.
  if (envelope.signature.data.size() != kSignatureBytes) return VerificationFailed();
  if (!VerifyEd25519(*key, SignedMessage(kind, envelope.payload.data), envelope.signature.data)) {
    return VerificationFailed();
  }
  return Error();
}

}  // namespace kesto::secure
