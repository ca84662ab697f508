#pragma once
// The Ed25519 key operations behind the test Signer, from a library other than the one
// the agent verifies with where the platform allows: OpenSSL on Linux (posix/), libgcrypt
// on Windows (windows/). Failures are reported as test failures.

#include <string>
#include <string_view>

namespace kesto::testing {

// 32 random bytes for a private seed.
std::string Ed25519RandomSeed();
// The raw 32-byte public key of a 32-byte private seed.
std::string Ed25519PublicKey(std::string_view seed);
// The raw 64-byte pure Ed25519 signature of message.
std::string Ed25519Sign(std::string_view seed, std::string_view message);

}  // namespace kesto::testing
