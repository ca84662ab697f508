#pragma once
// The cryptographic primitives the agent uses, behind one small surface so that each
// platform brings its own library: OpenSSL on Linux (posix/crypto.cc); on Windows the
// system's CNG for AES-GCM and random bytes, and libgcrypt for SHA-256 and for Ed25519,
// which CNG lacks (windows/crypto.cc). Callers keep their own error messages; these calls say only
// whether they worked, so the messages cannot differ between platforms.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace kesto::secure::crypto {

inline constexpr size_t kSha256Bytes = 32;
using Sha256Digest = std::array<unsigned char, kSha256Bytes>;

// The SHA-256 algorithm, looked up once and shared by any number of contexts on any
// threads. Fails only when the library cannot provide SHA-256.
class Sha256Algorithm {
 public:
  static Result<Sha256Algorithm> New();
  Sha256Algorithm(Sha256Algorithm&&) noexcept;
  Sha256Algorithm& operator=(Sha256Algorithm&&) noexcept;
  ~Sha256Algorithm();

  struct State;
  const State& state() const { return *state_; }

 private:
  explicit Sha256Algorithm(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One incremental SHA-256 computation at a time, reused: Start, Update any number of
// times, Finish, and Start again for the next input. One thread at a time; the algorithm
// must outlive the context.
class Sha256Context {
 public:
  static Result<Sha256Context> New(const Sha256Algorithm& algorithm);
  Sha256Context(Sha256Context&&) noexcept;
  Sha256Context& operator=(Sha256Context&&) noexcept;
  ~Sha256Context();

  bool Start();
  bool Update(const void* data, size_t size);
  bool Finish(Sha256Digest& digest);

 private:
  struct State;
  explicit Sha256Context(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// SHA-256 of bytes in one call.
bool Sha256(std::string_view bytes, Sha256Digest& digest);

// Fills the buffer from the system's secure random source.
bool RandomBytes(void* buffer, size_t size);

// For the program's entry, before anything else uses the library: the library's own
// clean-up at the process's exit is left out. It only frees memory and the library's
// tables, which the system takes back with the process anyway (about 0.2 ms of a short
// command's end); its configuration is read as ever, on first use. Nothing else changes.
void LeaveCleanupToExit();

// Pure Ed25519 (no pre-hash, no context). False for a key or signature of the wrong size.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// AES in Galois/Counter Mode with a 12-byte nonce and a 16-byte tag; the key's length (16,
// 24 or 32 bytes) picks AES-128, -192 or -256. The result names the step that failed so
// that the caller can say which.
inline constexpr size_t kGcmNonceBytes = 12;
inline constexpr size_t kGcmTagBytes = 16;
enum class GcmStatus {
  kOk,
  kContextFailed,
  kSetupFailed,
  kAadFailed,
  kDataFailed,
  kTagFailed,
  kNotAuthentic
};

bool IsAesKeySize(size_t bytes);

// Writes the ciphertext of plaintext to out (plaintext.size() bytes) and then the tag
// (kGcmTagBytes). REQUIRES: a valid key size and nonce size; sizes below INT_MAX.
GcmStatus AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                     std::string_view plaintext, unsigned char* out);

// Writes the plaintext of ciphertext to out (ciphertext.size() bytes) once tag
// authenticates it together with aad; kNotAuthentic otherwise.
GcmStatus AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                     std::string_view ciphertext, std::string_view tag, unsigned char* out);

}  // namespace kesto::secure::crypto
