#pragma once
// What the fuzz targets share: the check that stops a run on a broken invariant, and a
// fixed Ed25519 key pair, so that inputs can carry genuinely signed payloads.

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace kesto::fuzz {

inline void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

class SigningKey {
 public:
  // The key pair of a 32-byte seed whose bytes start at first.
  explicit SigningKey(unsigned char first) {
    unsigned char seed[32];
    for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(first + i);
    pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    unsigned char raw[32];
    size_t size = sizeof raw;
    Check(pkey_ != nullptr && EVP_PKEY_get_raw_public_key(pkey_.get(), raw, &size) == 1 && size == 32,
          "test key");
    encoded_public_ = Base64Encode(std::string(reinterpret_cast<const char*>(raw), size));
  }

  // Standard base64 of the raw public key, as pinned in a Trust.
  const std::string& encoded_public() const { return encoded_public_; }

  // The raw 64-byte signature of message as it stands.
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    size_t size = signature.size();
    Check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) == 1 &&
              EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
              size == 64,
          "signing");
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_{nullptr, EVP_PKEY_free};
  std::string encoded_public_;
};

}  // namespace kesto::fuzz
