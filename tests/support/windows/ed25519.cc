/*
 * Makes Ed25519 seeds, public keys and signatures with libgcrypt for the tests. KeyPair turns a
 * 32-byte seed into a key expression, from which Ed25519PublicKey reads the public point and with
 * which Ed25519Sign signs. On failure these two fail the test and return zero bytes of the usual
 * length, 32 or 64, so callers can still rely on the size.
 */
#include "support/ed25519.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <type_traits>

#include "secure/windows/gcrypt.h"

namespace kesto::testing {

namespace {

struct SexpFree {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// Called before the other libgcrypt calls in both the random and the key paths, as the library
// must be initialised first.
void Ready() {
  if (!secure::windows::GcryptReady()) ADD_FAILURE() << "libgcrypt failed to initialise";
}

Sexp KeyPair(std::string_view seed) {
  Ready();
  gcry_sexp_t key = nullptr;
  // The size is checked first, so a seed of the wrong length never reaches libgcrypt. %b consumes
  // two arguments, an int length and a pointer.
  if (seed.size() != 32 ||
      gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                      static_cast<int>(seed.size()), seed.data()) != 0) {
    ADD_FAILURE() << "cannot make an Ed25519 key from the seed";
    return Sexp();
  }
  return Sexp(key);
}

std::string Token(gcry_sexp_t list, const char* name, size_t size) {
  Sexp part(gcry_sexp_find_token(list, name, 0));
  size_t length = 0;
  // Element 0 of the list is the name and element 1 its value. data points into part, so it is
  // copied before part is released.
  const char* data = part ? gcry_sexp_nth_data(part.get(), 1, &length) : nullptr;
  if (data == nullptr || length != size) {
    ADD_FAILURE() << "no " << name << " of " << size << " bytes";
    return std::string(size, '\0');
  }
  return std::string(data, length);
}

}  // namespace

std::string Ed25519RandomSeed() {
  Ready();
  std::string seed(32, '\0');
  gcry_randomize(seed.data(), seed.size(), GCRY_STRONG_RANDOM);
  return seed;
}

// libgcrypt derives q from d when asked for the key's parameters.
std::string Ed25519PublicKey(std::string_view seed) {
  Sexp key = KeyPair(seed);
  if (!key) return std::string(32, '\0');
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key.get(), nullptr) != 0) {
    ADD_FAILURE() << "cannot open the Ed25519 key";
    return std::string(32, '\0');
  }
  // "q@eddsa" asks for the point in its compact EdDSA encoding rather than as coordinates. The
  // final 1 requests a copy, which is released below.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  std::string public_key(32, '\0');
  unsigned int bits = 0;
  const void* data = q ? gcry_mpi_get_opaque(q, &bits) : nullptr;
  // Opaque values are measured in bits: 32 bytes are 256.
  if (data == nullptr || bits != 256) {
    ADD_FAILURE() << "no Ed25519 public key";
  } else {
    public_key.assign(static_cast<const char*>(data), 32);
  }
  gcry_mpi_release(q);
  gcry_ctx_release(ctx);
  return public_key;
}

std::string Ed25519Sign(std::string_view seed, std::string_view message) {
  Sexp key = KeyPair(seed);
  gcry_sexp_t data = nullptr;
  gcry_sexp_t signature = nullptr;
  // The checks run in order, so a missing key or a message too long for the int that %b takes
  // stops before libgcrypt is called.
  if (!key || message.size() > static_cast<size_t>(INT_MAX) ||
      gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0 ||
      gcry_pk_sign(&signature, data, key.get()) != 0) {
    // Still null when the build was not reached or failed, which gcry_sexp_release accepts.
    gcry_sexp_release(data);
    ADD_FAILURE() << "Ed25519 signing failed";
    return std::string(64, '\0');
  }
  Sexp owned_data(data);
  Sexp owned_signature(signature);
  // An Ed25519 signature is R followed by S, 32 bytes each, 64 in all.
  return Token(signature, "r", 32) + Token(signature, "s", 32);
}

}  // namespace kesto::testing
