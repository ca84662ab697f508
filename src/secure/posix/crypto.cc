// The OpenSSL 3 side of secure/crypto.h, for every platform but Windows.
#include "secure/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace kesto::secure::crypto {

namespace {

// Only the pointer type changes, nothing is copied, so the result is valid no longer than the
// characters s refers to.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The deleters from here on let unique_ptr release each OpenSSL object on every return path,
// including the early ones; unique_ptr does not call them for null.
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The key's length in bytes alone picks the cipher: 32 gives AES-256, while 20 gives null.
// IsAesKeySize relies on that null. The ciphers returned are OpenSSL's own constants, not to be
// freed.
const EVP_CIPHER* AesGcm(size_t key_bytes) {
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

// Starts an encryption or decryption with the key and nonce, and feeds the additional data.
GcmStatus StartGcm(CipherContext& ctx, bool encrypt, std::string_view key, std::string_view nonce,
                   std::string_view aad) {
  ctx.reset(EVP_CIPHER_CTX_new());
  if (!ctx) return GcmStatus::kContextFailed;
  // The order matters. The cipher is set first, without key or nonce, because the nonce length can
  // only be set on a context that has a cipher, and it must be known before the nonce is read;
  // otherwise GCM's default of 12 bytes would apply. A key of unsupported length gives a null
  // cipher, which the first call refuses on a fresh context.
  if (EVP_CipherInit_ex(ctx.get(), AesGcm(key.size()), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), encrypt ? 1 : 0) != 1) {
    return GcmStatus::kSetupFailed;
  }
  int written = 0;
  // A null output buffer tells OpenSSL that the input is additional data: authenticated, but not
  // encrypted. It has to go in before any of the text.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &written, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return GcmStatus::kAadFailed;
  }
  return GcmStatus::kOk;
}

}  // namespace

struct Sha256Algorithm::State {
  std::unique_ptr<EVP_MD, MdFree> md;
};

Sha256Algorithm::Sha256Algorithm(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, where State is a complete type, as destroying
// it through unique_ptr requires.
Sha256Algorithm::Sha256Algorithm(Sha256Algorithm&&) noexcept = default;
Sha256Algorithm& Sha256Algorithm::operator=(Sha256Algorithm&&) noexcept = default;
Sha256Algorithm::~Sha256Algorithm() = default;

// Fetched explicitly once: an implicit fetch on every digest start costs a lookup under a lock.
Result<Sha256Algorithm> Sha256Algorithm::New() {
  auto state = std::make_unique<State>();
  state->md.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!state->md) return Error::Message("SHA-256 is not available");
  return Sha256Algorithm(std::move(state));
}

struct Sha256Context::State {
  // Borrowed from the Sha256Algorithm given to New, which must therefore still hold it whenever
  // Start is called.
  const EVP_MD* md = nullptr;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

Sha256Context::Sha256Context(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256Context::Sha256Context(Sha256Context&&) noexcept = default;
Sha256Context& Sha256Context::operator=(Sha256Context&&) noexcept = default;
Sha256Context::~Sha256Context() = default;

Result<Sha256Context> Sha256Context::New(const Sha256Algorithm& algorithm) {
  auto state = std::make_unique<State>();
  state->md = algorithm.state().md.get();
  state->ctx.reset(EVP_MD_CTX_new());
  if (!state->ctx) return Error::Message("allocate SHA-256 state");
  return Sha256Context(std::move(state));
}

// Sets the context up afresh, so one context can serve many digests in turn, without another
// allocation.
bool Sha256Context::Start() { return EVP_DigestInit_ex2(state_->ctx.get(), state_->md, nullptr) == 1; }

bool Sha256Context::Update(const void* data, size_t size) {
  return EVP_DigestUpdate(state_->ctx.get(), data, size) == 1;
}

bool Sha256Context::Finish(Sha256Digest& digest) {
  unsigned int length = 0;
  // The digest ends here: the context takes no further data until Start is called again.
  return EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length) == 1 && length == digest.size();
}

bool Sha256(std::string_view bytes, Sha256Digest& digest) {
  unsigned int length = 0;
  return EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
         length == digest.size();
}

// Only the atexit handler is left out: no configuration is loaded here (that waits for the
// first use, as without this call), so the system's settings apply as ever.
void LeaveCleanupToExit() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

bool RandomBytes(void* buffer, size_t size) {
  // RAND_bytes counts in int, so a larger request is refused whole rather than cut short by the
  // cast.
  return size <= static_cast<size_t>(INT_MAX) &&
         RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) == 1;
}

// A digest-verify with no digest named is pure Ed25519.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A key of the wrong length leaves pkey null and ends the chain. EVP_DigestVerify gives 0 for a
  // mismatch and may give a negative value for other errors, so only 1 counts as success.
  bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
  // A refused signature leaves entries on this thread's OpenSSL error queue; nobody reads them.
  ERR_clear_error();
  return ok;
}

bool IsAesKeySize(size_t bytes) { return AesGcm(bytes) != nullptr; }

// out needs room for the plaintext's length plus kGcmTagBytes: the ciphertext comes first, the tag
// right behind it. For 100 bytes of plaintext the tag starts at out + 100.
GcmStatus AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                     std::string_view plaintext, unsigned char* out) {
  CipherContext ctx;
  if (GcmStatus started = StartGcm(ctx, true, key, nonce, aad); started != GcmStatus::kOk) return started;
  int written = 0;
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx.get(), out, &written, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return GcmStatus::kDataFailed;
  }
  int final_bytes = 0;
  // GCM has no padding, so this normally adds no bytes, but it completes the tag and must come
  // before the tag is fetched.
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &final_bytes) != 1 ||
      static_cast<size_t>(written) + static_cast<size_t>(final_bytes) != plaintext.size()) {
    return GcmStatus::kDataFailed;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          out + plaintext.size()) != 1) {
    return GcmStatus::kTagFailed;
  }
  return GcmStatus::kOk;
}

// Decrypted bytes reach out before the tag has been checked, so a caller may use them only when
// the result is kOk.
GcmStatus AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                     std::string_view ciphertext, std::string_view tag, unsigned char* out) {
  CipherContext ctx;
  if (GcmStatus started = StartGcm(ctx, false, key, nonce, aad); started != GcmStatus::kOk) return started;
  int written = 0;
  if (!ciphertext.empty() && EVP_CipherUpdate(ctx.get(), out, &written, Bytes(ciphertext),
                                              static_cast<int>(ciphertext.size())) != 1) {
    return GcmStatus::kNotAuthentic;
  }
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  if (tag.size() != kGcmTagBytes) return GcmStatus::kTagFailed;
  std::array<unsigned char, kGcmTagBytes> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), expected.data()) !=
      1) {
    return GcmStatus::kTagFailed;
  }
  int final_bytes = 0;
  // This is where the computed tag is compared with the expected one, which is why the tag had to
  // be set beforehand.
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &final_bytes) != 1) return GcmStatus::kNotAuthentic;
  return GcmStatus::kOk;
}

}  // namespace kesto::secure::crypto
