/*
 * Seals and opens byte strings with an AES-GCM key that New has checked for size. Seal and Open
 * reject inputs whose lengths do not fit before they allocate, then hand the work to
 * secure::crypto and turn its status into an error through StatusError. Both are const and keep
 * nothing between calls, so the caller supplies the nonce each time and must pass Open the same
 * nonce and aad that Seal was given.
 */
#include "quarantine/internal/cipher.h"

#include <climits>

#include "secure/crypto.h"

namespace kesto::quarantine {

namespace {

Error Failed(std::string_view step) { return Error::Message("aes-gcm: " + std::string(step) + " failed"); }

// The messages name the step that failed, as they always have.
Error StatusError(secure::crypto::GcmStatus status, std::string_view data_step) {
  using secure::crypto::GcmStatus;
  switch (status) {
    case GcmStatus::kOk:
      return Error();
    case GcmStatus::kContextFailed:
      return Failed("context");
    case GcmStatus::kSetupFailed:
      return Failed("setup");
    case GcmStatus::kAadFailed:
      return Failed("additional data");
    case GcmStatus::kDataFailed:
      return Failed(data_step);
    case GcmStatus::kTagFailed:
      return Failed("tag");
    case GcmStatus::kNotAuthentic:
      return ErrAuthentication();
  }
  // Reached only by a status outside the cases above, which still becomes an error and never a
  // success.
  return Failed(data_step);
}

}  // namespace

const Error& ErrAuthentication() {
  static const Error err = Error::Sentinel("cipher: message authentication failed");
  return err;
}

Result<Cipher> Cipher::New(std::string key) {
  if (!secure::crypto::IsAesKeySize(key.size())) {
    return Error::Message("invalid AES key size " + std::to_string(key.size()));
  }
  return Cipher(std::move(key));
}

Result<std::string> Cipher::Seal(std::string_view nonce, std::string_view plaintext,
                                 std::string_view aad) const {
  // Leaves room for the tag, so the sealed size also fits in an int: with a 32-bit int, the
  // longest plaintext is 2147483647 - 16 = 2147483631 bytes.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kTagBytes) return Failed("plaintext size");
  if (nonce.size() != kNonceBytes) return Error::Message("invalid nonce");
  if (aad.size() > INT_MAX) return Failed("additional data");
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto status =
      secure::crypto::AesGcmSeal(key_, nonce, aad, plaintext, reinterpret_cast<unsigned char*>(out.data()));
  if (status != secure::crypto::GcmStatus::kOk) return StatusError(status, "encryption");
  return out;
}

Result<std::string> Cipher::Open(std::string_view nonce, std::string_view sealed,
                                 std::string_view aad) const {
  // Must come before the subtraction below, which would wrap around for input shorter than a tag.
  if (sealed.size() < kTagBytes) return ErrAuthentication();
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return Failed("ciphertext size");
  if (nonce.size() != kNonceBytes) return Error::Message("invalid nonce");
  if (aad.size() > INT_MAX) return Failed("additional data");
  // 20 sealed bytes split into a 4-byte body and the 16-byte tag; exactly 16 give an empty body.
  std::string_view body = sealed.substr(0, sealed.size() - kTagBytes);
  std::string_view tag = sealed.substr(body.size());
  std::string out(body.size(), '\0');
  auto status =
      secure::crypto::AesGcmOpen(key_, nonce, aad, body, tag, reinterpret_cast<unsigned char*>(out.data()));
  // On failure out is dropped here, so bytes that did not authenticate never reach the caller.
  if (status != secure::crypto::GcmStatus::kOk) return StatusError(status, "decryption");
  return out;
}

}  // namespace kesto::quarantine
