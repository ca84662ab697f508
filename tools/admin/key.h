#pragma once
// The Ed25519 private key of the administrator's tool, behind one surface so that each
// platform brings its own library: OpenSSL on Linux (posix/key.cc); on Windows libgcrypt,
// which the agent already links for verifying, with the system's random source
// (windows/key.cc). The key file is the same on both: PKCS#8 PEM as OpenSSL writes it for
// Ed25519, so that a key made on one loads on the other.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto::tools {

// Overwrites size bytes at data in a way the compiler does not drop as a dead store.
void WipeBytes(void* data, size_t size);

// Bytes that reveal a private key (a key file's text, its decoded form), overwritten
// before their memory is given back: the whole buffer, not only the current size, so that
// a moved-from short string leaves nothing behind either. Whoever fills one should reserve
// the final size first, as growing a string leaves its old buffer unwiped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Wipe();
      bytes_ = std::move(other.bytes_);
      other.Wipe();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }

 private:
  void Wipe() {
    WipeBytes(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }
  std::string bytes_;
};

// One Ed25519 key pair. The private half never leaves the object except as PEM text
// (ToPem), which is itself secret. Movable, not copyable; one object may be used from
// several threads at once for signing.
class Ed25519PrivateKey {
 public:
  // A new key from the system's secure random source. Error: "cannot make an Ed25519 key
  // pair".
  static Result<Ed25519PrivateKey> Generate();

  // Reads a PKCS#8 PEM private key ("-----BEGIN PRIVATE KEY-----"). Anything that is not
  // an Ed25519 private key is refused with "not an Ed25519 private key in PEM form". The
  // Windows reader accepts only the exact form below, with line breaks of LF or CR LF;
  // OpenSSL's also accepts what it would read itself.
  static Result<Ed25519PrivateKey> FromPem(std::string_view pem);

  Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept;
  ~Ed25519PrivateKey();

  // The raw 32-byte public key.
  const std::string& public_key() const;

  // The raw 64-byte pure Ed25519 signature of message. Error: "signing failed".
  Result<std::string> Sign(std::string_view message) const;

  // The private key as PEM: "-----BEGIN PRIVATE KEY-----", the base64 of the 48-byte DER
  // of PKCS#8 (version 0, algorithm 1.3.101.112, the 32-byte seed as an octet string) in
  // lines of 64 characters, "-----END PRIVATE KEY-----", each line ended by LF. Error:
  // "cannot encode the private key".
  Result<SecretBytes> ToPem() const;

  struct State;

 private:
  explicit Ed25519PrivateKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kesto::tools
