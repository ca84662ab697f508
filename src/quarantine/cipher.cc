/*
 * Encrypts and authenticates byte strings with AES-GCM through OpenSSL. Seal returns the
 * ciphertext with the tag appended; Open splits that form, decrypts the body and hands it out only
 * once the tag has matched. Both begin with Start, which sets up a fresh context, so Open needs
 * the same key, nonce and additional data that Seal was given. The caller supplies the nonce and
 * must not repeat one under the same key, because GCM depends on that.
 */
#include "quarantine/cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace kesto::quarantine {

namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// The key length alone selects the AES variant. Null marks an unsupported length, which New turns
// into an error.
const EVP_CIPHER* Algorithm(size_t key_bytes) {
  switch (key_bytes) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error Failed(std::string_view step) { return Error::Message("aes-gcm: " + std::string(step) + " failed"); }

// Starts an encryption or decryption with the key and nonce, and feeds the additional data.
Result<CipherContext> Start(bool encrypt, const std::string& key, std::string_view nonce, std::string_view aad) {
  if (nonce.size() != kNonceBytes) return Error::Message("invalid nonce");
  // OpenSSL takes lengths as int, so larger data must be refused before the cast below.
  if (aad.size() > INT_MAX) return Failed("additional data");
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Failed("context");
  const EVP_CIPHER* algorithm = Algorithm(key.size());
  // The order matters: the algorithm is set without a key, then the nonce length, and only then
  // are key and nonce loaded, since the nonce is read at the length set by then.
  if (EVP_CipherInit_ex(ctx.get(), algorithm, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), encrypt ? 1 : 0) != 1) {
    return Failed("setup");
  }
  int written = 0;
  // A null output pointer marks the input as additional data, which is authenticated but not
  // encrypted. It has to go in before any text.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &written, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Failed("additional data");
  }
  return ctx;
}

}  // namespace

const Error& ErrAuthentication() {
  static const Error err = Error::Sentinel("cipher: message authentication failed");
  return err;
}

Result<Cipher> Cipher::New(std::string key) {
  if (Algorithm(key.size()) == nullptr) return Error::Message("invalid AES key size " + std::to_string(key.size()));
  return Cipher(std::move(key));
}

Result<std::string> Cipher::Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const {
  // Leaves room for the tag, so the output size also stays within int.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kTagBytes) return Failed("plaintext size");
  auto ctx = Start(true, key_, nonce, aad);
  if (!ctx.ok()) return ctx.error();
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  // An empty plaintext skips this step and yields a result that is just the tag.
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx->get(), dst, &written, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return Failed("encryption");
  }
  int final_bytes = 0;
  // GCM adds no padding, so the ciphertext must be exactly as long as the plaintext; the tag is
  // written at that offset.
  if (EVP_CipherFinal_ex(ctx->get(), dst + written, &final_bytes) != 1 ||
      static_cast<size_t>(written) + static_cast<size_t>(final_bytes) != plaintext.size()) {
    return Failed("encryption");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), dst + plaintext.size()) != 1) {
    return Failed("tag");
  }
  return out;
}

Result<std::string> Cipher::Open(std::string_view nonce, std::string_view sealed, std::string_view aad) const {
  // Input too short to hold a tag gets the same error as a tag that does not match.
  if (sealed.size() < kTagBytes) return ErrAuthentication();
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return Failed("ciphertext size");
  std::string_view body = sealed.substr(0, sealed.size() - kTagBytes);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  auto ctx = Start(false, key_, nonce, aad);
  if (!ctx.ok()) return ctx.error();
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!body.empty() && EVP_CipherUpdate(ctx->get(), dst, &written, Bytes(body), static_cast<int>(body.size())) != 1) {
    return ErrAuthentication();
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
    return Failed("tag");
  }
  int final_bytes = 0;
  // Until this succeeds, out holds unverified plaintext; on failure it is dropped and the caller
  // gets just the error.
  if (EVP_CipherFinal_ex(ctx->get(), dst + written, &final_bytes) != 1) return ErrAuthentication();
  return out;
}

}  // namespace kesto::quarantine
