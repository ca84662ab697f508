#pragma once
// AES in Galois/Counter Mode (secure/crypto.h): 12-byte nonces and 16-byte tags appended to the
// ciphertext. The key length picks AES-128, -192 or -256; the vault's keys are 32 bytes.

#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto::quarantine {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

class Cipher {
 public:
  // Fails with "invalid AES key size <n>" unless key has 16, 24 or 32 bytes.
  static Result<Cipher> New(std::string key);

  // The ciphertext of plaintext followed by the tag, which also authenticates aad.
  // REQUIRES: nonce has kNonceBytes bytes.
  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const;

  // The plaintext, once the tag at the end of sealed authenticates it together with aad;
  // otherwise "cipher: message authentication failed".
  // REQUIRES: nonce has kNonceBytes bytes.
  Result<std::string> Open(std::string_view nonce, std::string_view sealed, std::string_view aad) const;

 private:
  explicit Cipher(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// The error of a tag that does not authenticate: a wrong key or edited data.
const Error& ErrAuthentication();

}  // namespace kesto::quarantine
