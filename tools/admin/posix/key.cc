// The Linux side of admin/key.h: OpenSSL does the key generation, the signing and the
// PKCS#8 PEM in both directions.
#include "admin/key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace kesto::tools {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Result<std::string> RawPublicKey(EVP_PKEY* key) {
  std::string raw(32, '\0');
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != 32) {
    return Error::Message("cannot read the public key");
  }
  return raw;
}

}  // namespace

void WipeBytes(void* data, size_t size) { OPENSSL_cleanse(data, size); }

struct Ed25519PrivateKey::State {
  Pkey pkey;
  std::string public_key;
};

Ed25519PrivateKey::Ed25519PrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&&) noexcept = default;
Ed25519PrivateKey::~Ed25519PrivateKey() = default;

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
    return Error::Message("cannot make an Ed25519 key pair");
  }
  auto state = std::make_unique<State>();
  state->pkey.reset(made);
  auto raw = RawPublicKey(made);
  if (!raw.ok()) return raw.error();
  state->public_key = std::move(*raw);
  return Ed25519PrivateKey(std::move(state));
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromPem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error::Message("cannot read the private key");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Error::Message("not an Ed25519 private key in PEM form");
  }
  auto raw = RawPublicKey(key.get());
  if (!raw.ok()) return raw.error();
  auto state = std::make_unique<State>();
  state->pkey = std::move(key);
  state->public_key = std::move(*raw);
  return Ed25519PrivateKey(std::move(state));
}

const std::string& Ed25519PrivateKey::public_key() const { return state_->public_key; }

Result<std::string> Ed25519PrivateKey::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != 64) {
    return Error::Message("signing failed");
  }
  return signature;
}

Result<SecretBytes> Ed25519PrivateKey::ToPem() const {
  // Secure memory for the encoding: OpenSSL wipes it when the BIO goes.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), state_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error::Message("cannot encode the private key");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) return Error::Message("cannot encode the private key");
  return SecretBytes(std::string(data, static_cast<size_t>(length)));
}

}  // namespace kesto::tools
