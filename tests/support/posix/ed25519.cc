/*
 * Makes Ed25519 seeds, public keys and signatures for tests through OpenSSL's EVP interface.
 * Public key and signature both start from the seed, which PrivateKey turns into a key object anew
 * for each call, so nothing is kept between calls. Failures go through ADD_FAILURE, which marks
 * the test failed but does not leave the function.
 */
#include "support/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace kesto::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Null when OpenSSL refuses the seed, for instance one that is not 32 bytes long; callers test for
// that before use.
Pkey PrivateKey(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
}

}  // namespace

std::string Ed25519RandomSeed() {
  std::string seed(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32) != 1)
    ADD_FAILURE() << "RAND_bytes failed";
  return seed;
}

std::string Ed25519PublicKey(std::string_view seed) {
  std::string public_key(32, '\0');
  Pkey key = PrivateKey(seed);
  // In and out: the buffer's capacity going in, the length written coming out.
  size_t size = public_key.size();
  if (!key ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()), &size) !=
          1 ||
      size != 32) {
    ADD_FAILURE() << "cannot make an Ed25519 key from the seed";
  }
  return public_key;
}

std::string Ed25519Sign(std::string_view seed, std::string_view message) {
  Pkey key = PrivateKey(seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  size_t size = signature.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message is signed in
  // one call.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, Bytes(message),
                     message.size()) != 1 ||
      size != 64) {
    ADD_FAILURE() << "Ed25519 signing failed";
  }
  return signature;
}

}  // namespace kesto::testing
