// The Windows side of secure/crypto.h: the system's CNG (bcrypt) for AES-GCM and random
// bytes, and libgcrypt for Ed25519, which CNG does not offer, and for SHA-256 (see below).
#include "secure/crypto.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "secure/windows/gcrypt.h"

namespace kesto::secure {

namespace {

// Below error level, libgcrypt only takes notes; see secure/windows/gcrypt.h.
void GcryptLog(void*, int level, const char* format, va_list args) {
  if (level < GCRY_LOG_ERROR) return;
  std::vfprintf(stderr, format, args);
}

}  // namespace

bool windows::GcryptReady() {
  static const bool ready = [] {
    gcry_set_log_handler(GcryptLog, nullptr);
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

}  // namespace kesto::secure

namespace kesto::secure::crypto {

using windows::GcryptReady;

namespace {

// STATUS_AUTH_TAG_MISMATCH from <ntstatus.h>, which clashes with <windows.h> when both are
// included.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

bool Succeeded(NTSTATUS status) { return status >= 0; }

struct AlgorithmClose {
  void operator()(void* handle) const { BCryptCloseAlgorithmProvider(handle, 0); }
};
struct KeyClose {
  void operator()(void* handle) const { BCryptDestroyKey(handle); }
};
using Algorithm = std::unique_ptr<void, AlgorithmClose>;
using Key = std::unique_ptr<void, KeyClose>;

// CNG counts in ULONG; larger inputs go in pieces.
constexpr size_t kMaxPiece = std::numeric_limits<ULONG>::max();

PUCHAR Bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

Algorithm OpenAlgorithm(LPCWSTR name) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&handle, name, nullptr, 0))) return Algorithm();
  return Algorithm(handle);
}

struct SexpFree {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

Sexp Build(const char* format, auto... args) {
  gcry_sexp_t sexp = nullptr;
  if (gcry_sexp_build(&sexp, nullptr, format, args...) != 0) return Sexp();
  return Sexp(sexp);
}

}  // namespace

// SHA-256 through libgcrypt rather than CNG: the engine hashes every byte it scans, and
// under Wine CNG's SHA-256 ran at 136 MB/s against libgcrypt's 888 MB/s on the same
// machine (64 KiB pieces); libgcrypt uses the processor's SHA and vector instructions
// itself, so Windows gets the same code whatever its CNG does.
struct Sha256Algorithm::State {};

Sha256Algorithm::Sha256Algorithm(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256Algorithm::Sha256Algorithm(Sha256Algorithm&&) noexcept = default;
Sha256Algorithm& Sha256Algorithm::operator=(Sha256Algorithm&&) noexcept = default;
Sha256Algorithm::~Sha256Algorithm() = default;

Result<Sha256Algorithm> Sha256Algorithm::New() {
  if (!GcryptReady() || gcry_md_test_algo(GCRY_MD_SHA256) != 0)
    return Error::Message("SHA-256 is not available");
  return Sha256Algorithm(std::make_unique<State>());
}

namespace {
struct DigestClose {
  void operator()(gcry_md_hd_t handle) const { gcry_md_close(handle); }
};
}  // namespace

struct Sha256Context::State {
  std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, DigestClose> digest;
  bool started = false;
};

Sha256Context::Sha256Context(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256Context::Sha256Context(Sha256Context&&) noexcept = default;
Sha256Context& Sha256Context::operator=(Sha256Context&&) noexcept = default;
Sha256Context::~Sha256Context() = default;

Result<Sha256Context> Sha256Context::New(const Sha256Algorithm&) {
  gcry_md_hd_t handle = nullptr;
  if (gcry_md_open(&handle, GCRY_MD_SHA256, 0) != 0) return Error::Message("SHA-256 is not available");
  auto state = std::make_unique<State>();
  state->digest.reset(handle);
  return Sha256Context(std::move(state));
}

bool Sha256Context::Start() {
  gcry_md_reset(state_->digest.get());
  state_->started = true;
  return true;
}

bool Sha256Context::Update(const void* data, size_t size) {
  if (!state_->started) return false;
  gcry_md_write(state_->digest.get(), data, size);
  return true;
}

bool Sha256Context::Finish(Sha256Digest& digest) {
  if (!state_->started) return false;
  state_->started = false;
  const unsigned char* result = gcry_md_read(state_->digest.get(), GCRY_MD_SHA256);
  if (result == nullptr) return false;
  std::memcpy(digest.data(), result, digest.size());
  return true;
}

bool Sha256(std::string_view bytes, Sha256Digest& digest) {
  auto algorithm = Sha256Algorithm::New();
  if (!algorithm.ok()) return false;
  auto context = Sha256Context::New(*algorithm);
  return context.ok() && context->Start() && context->Update(bytes.data(), bytes.size()) &&
         context->Finish(digest);
}

// Neither library here registers a clean-up at exit.
void LeaveCleanupToExit() {}

bool RandomBytes(void* buffer, size_t size) {
  auto* bytes = static_cast<PUCHAR>(buffer);
  while (size > 0) {
    const size_t piece = std::min(size, kMaxPiece);
    if (!Succeeded(
            BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(piece), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    bytes += piece;
    size -= piece;
  }
  return true;
}

namespace {

// The encodings of the eight points of small order (y of 0, 1, -1 and the two of order
// eight, and the non-canonical p and p + 1), with the sign bit of x cleared. No genuine
// key is one of them. libgcrypt 1.10 aborts the process on them (its field multiplication
// meets a coordinate with no limbs), so they are refused before they get there.
constexpr std::array<std::array<unsigned char, 32>, 7> kSmallOrderPoints = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

bool HasSmallOrder(std::string_view encoded_point) {
  if (encoded_point.size() != 32) return false;
  for (const auto& point : kSmallOrderPoints) {
    bool same = true;
    for (size_t i = 0; i < 32 && same; ++i) {
      auto byte = static_cast<unsigned char>(encoded_point[i]);
      if (i == 31) byte &= 0x7f;  // the sign of x
      same = byte == point[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64 || HasSmallOrder(public_key) || !GcryptReady())
    return false;
  Sexp key = Build("(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", static_cast<int>(public_key.size()),
                   public_key.data());
  Sexp sig = Build("(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32, signature.data() + 32);
  if (message.size() > static_cast<size_t>(INT_MAX)) return false;
  Sexp data = Build("(data(flags eddsa)(hash-algo sha512)(value %b))", static_cast<int>(message.size()),
                    message.data());
  return key && sig && data && gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

bool IsAesKeySize(size_t bytes) { return bytes == 16 || bytes == 24 || bytes == 32; }

namespace {

// Both directions share the key set-up; the tag buffer is written when sealing and read
// when opening.
GcmStatus RunGcm(bool encrypt, std::string_view key, std::string_view nonce, std::string_view aad,
                 std::string_view input, unsigned char* tag, unsigned char* out) {
  if (input.size() > kMaxPiece || aad.size() > kMaxPiece) return GcmStatus::kDataFailed;
  Algorithm algorithm = OpenAlgorithm(BCRYPT_AES_ALGORITHM);
  if (!algorithm) return GcmStatus::kContextFailed;
  auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM));
  BCRYPT_KEY_HANDLE key_handle = nullptr;
  if (!Succeeded(
          BCryptSetProperty(algorithm.get(), BCRYPT_CHAINING_MODE, mode, sizeof(BCRYPT_CHAIN_MODE_GCM), 0)) ||
      !Succeeded(BCryptGenerateSymmetricKey(algorithm.get(), &key_handle, nullptr, 0, Bytes(key),
                                            static_cast<ULONG>(key.size()), 0))) {
    return GcmStatus::kSetupFailed;
  }
  Key key_owner(key_handle);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : Bytes(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kGcmTagBytes);
  unsigned char none = 0;
  PUCHAR in = input.empty() ? &none : Bytes(input);
  PUCHAR to = input.empty() ? &none : out;
  ULONG written = 0;
  const auto size = static_cast<ULONG>(input.size());
  NTSTATUS status = encrypt ? BCryptEncrypt(key_handle, in, size, &info, nullptr, 0, to, size, &written, 0)
                            : BCryptDecrypt(key_handle, in, size, &info, nullptr, 0, to, size, &written, 0);
  if (status == kAuthTagMismatch) return GcmStatus::kNotAuthentic;
  if (!Succeeded(status) || written != size) return GcmStatus::kDataFailed;
  return GcmStatus::kOk;
}

}  // namespace

GcmStatus AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                     std::string_view plaintext, unsigned char* out) {
  return RunGcm(true, key, nonce, aad, plaintext, out + plaintext.size(), out);
}

GcmStatus AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                     std::string_view ciphertext, std::string_view tag, unsigned char* out) {
  if (tag.size() != kGcmTagBytes) return GcmStatus::kTagFailed;
  std::array<unsigned char, kGcmTagBytes> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  return RunGcm(false, key, nonce, aad, ciphertext, expected.data(), out);
}

}  // namespace kesto::secure::crypto
