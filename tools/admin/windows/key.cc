// The Windows side of admin/key.h: libgcrypt (set up once, as the agent sets it up) signs
// and derives the public key from the 32-byte seed, the system's random source makes new
// seeds, and the PKCS#8 PEM is read and written here, in exactly the form OpenSSL writes
// for an Ed25519 key, so that key files move between the platforms unchanged.
#include "admin/key.h"

// clang-format off
#include <windows.h>
// clang-format on
#include <gcrypt.h>

#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "secure/crypto.h"
#include "secure/windows/gcrypt.h"

namespace kesto::tools {
namespace {

constexpr size_t kSeedBytes = 32;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

// The DER of a PKCS#8 PrivateKeyInfo for Ed25519 up to its seed: SEQUENCE of 46 bytes,
// INTEGER 0 (the version), SEQUENCE { OID 1.3.101.112 }, OCTET STRING of 34 bytes holding
// the CurvePrivateKey, itself an OCTET STRING of 32 bytes. The seed follows. No other
// encoding of a key is accepted: no attributes, no public key, no other version, no
// long-form lengths.
constexpr std::array<unsigned char, 16> kDerPrefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr size_t kDerBytes = kDerPrefix.size() + kSeedBytes;

constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";
constexpr size_t kPemLine = 64;

const char kNotAKey[] = "not an Ed25519 private key in PEM form";

using Seed = std::array<unsigned char, kSeedBytes>;

struct SexpFree {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

struct EcContextFree {
  void operator()(gcry_ctx_t ctx) const { gcry_ctx_release(ctx); }
};
struct MpiFree {
  void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); }
};

// The private key as libgcrypt takes it. libgcrypt copies the seed into the S-expression
// and works on copies of its own, which, with secure memory off in this process (as the
// agent sets libgcrypt up), it does not promise to overwrite when it frees them; so the
// expression is made for one operation only and released right after it, and the one
// lasting copy of the seed is State's, which is wiped.
Sexp KeyExpression(const Seed& seed) {
  gcry_sexp_t key = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                      static_cast<int>(seed.size()), seed.data()) != 0) {
    return Sexp();
  }
  return Sexp(key);
}

// The public key of seed; libgcrypt derives q from d when asked for the key's parameters.
std::optional<std::string> PublicKeyOf(const Seed& seed) {
  if (!secure::windows::GcryptReady()) return std::nullopt;
  Sexp key = KeyExpression(seed);
  if (!key) return std::nullopt;
  gcry_ctx_t made = nullptr;
  if (gcry_mpi_ec_new(&made, key.get(), nullptr) != 0) return std::nullopt;
  std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, EcContextFree> ctx(made);
  std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiFree> q(gcry_mpi_ec_get_mpi("q@eddsa", ctx.get(), 1));
  unsigned int bits = 0;
  const void* data = q ? gcry_mpi_get_opaque(q.get(), &bits) : nullptr;
  if (data == nullptr || bits != kPublicKeyBytes * 8) return std::nullopt;
  return std::string(static_cast<const char*>(data), kPublicKeyBytes);
}

// One named value of a signature, of exactly size bytes.
std::optional<std::string> Token(gcry_sexp_t list, const char* name, size_t size) {
  Sexp part(gcry_sexp_find_token(list, name, 0));
  size_t length = 0;
  const char* data = part ? gcry_sexp_nth_data(part.get(), 1, &length) : nullptr;
  if (data == nullptr || length != size) return std::nullopt;
  return std::string(data, length);
}

// The text of the lines of pem, each without its line break (LF or CR LF); none when a
// line holds a CR anywhere else. A last line without a break counts as a line.
std::optional<std::vector<std::string_view>> Lines(std::string_view pem) {
  std::vector<std::string_view> lines;
  while (!pem.empty()) {
    const size_t end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    pem = end == std::string_view::npos ? std::string_view() : pem.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

// Reads the seed of a PEM private key in the one accepted form into seed: the BEGIN line,
// lines of base64 of exactly 64 characters but the last (1 to 64), the END line, and
// nothing before or after but the line breaks; the base64 canonical and padded, its bytes
// the DER above. False for anything else.
bool ParsePem(std::string_view pem, Seed& seed) {
  auto lines = Lines(pem);
  if (!lines || lines->size() < 3 || lines->front() != kPemBegin || lines->back() != kPemEnd) return false;
  SecretBytes body;
  body.bytes().reserve(pem.size());
  for (size_t i = 1; i + 1 < lines->size(); ++i) {
    const std::string_view line = (*lines)[i];
    const bool last = i + 2 == lines->size();
    if (line.empty() || line.size() > kPemLine || (!last && line.size() != kPemLine)) return false;
    body.bytes().append(line);
  }
  SecretBytes der;
  if (!Base64DecodeInto(body.bytes(), der.bytes())) return false;
  const std::string& bytes = der.bytes();
  if (bytes.size() != kDerBytes || std::memcmp(bytes.data(), kDerPrefix.data(), kDerPrefix.size()) != 0) {
    return false;
  }
  std::memcpy(seed.data(), bytes.data() + kDerPrefix.size(), seed.size());
  return true;
}

}  // namespace

void WipeBytes(void* data, size_t size) { SecureZeroMemory(data, size); }

struct Ed25519PrivateKey::State {
  Seed seed{};
  std::string public_key;
  ~State() { WipeBytes(seed.data(), seed.size()); }
};

Ed25519PrivateKey::Ed25519PrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&&) noexcept = default;
Ed25519PrivateKey::~Ed25519PrivateKey() = default;

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  auto state = std::make_unique<State>();
  if (!secure::crypto::RandomBytes(state->seed.data(), state->seed.size())) {
    return Error::Message("cannot make an Ed25519 key pair");
  }
  auto public_key = PublicKeyOf(state->seed);
  if (!public_key) return Error::Message("cannot make an Ed25519 key pair");
  state->public_key = std::move(*public_key);
  return Ed25519PrivateKey(std::move(state));
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromPem(std::string_view pem) {
  auto state = std::make_unique<State>();
  if (!ParsePem(pem, state->seed)) return Error::Message(kNotAKey);
  auto public_key = PublicKeyOf(state->seed);
  if (!public_key) return Error::Message("cannot read the public key");
  state->public_key = std::move(*public_key);
  return Ed25519PrivateKey(std::move(state));
}

const std::string& Ed25519PrivateKey::public_key() const { return state_->public_key; }

Result<std::string> Ed25519PrivateKey::Sign(std::string_view message) const {
  if (!secure::windows::GcryptReady() || message.size() > static_cast<size_t>(INT_MAX)) {
    return Error::Message("signing failed");
  }
  Sexp key = KeyExpression(state_->seed);
  gcry_sexp_t data = nullptr;
  if (!key || gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                              static_cast<int>(message.size()), message.data()) != 0) {
    return Error::Message("signing failed");
  }
  Sexp owned_data(data);
  gcry_sexp_t signature = nullptr;
  if (gcry_pk_sign(&signature, owned_data.get(), key.get()) != 0) return Error::Message("signing failed");
  Sexp owned_signature(signature);
  auto r = Token(signature, "r", kSignatureBytes / 2);
  auto s = Token(signature, "s", kSignatureBytes / 2);
  if (!r || !s) return Error::Message("signing failed");
  return *r + *s;
}

Result<SecretBytes> Ed25519PrivateKey::ToPem() const {
  SecretBytes der;
  der.bytes().reserve(kDerBytes);
  der.bytes().append(reinterpret_cast<const char*>(kDerPrefix.data()), kDerPrefix.size());
  der.bytes().append(reinterpret_cast<const char*>(state_->seed.data()), state_->seed.size());
  const SecretBytes body(Base64Encode(der.bytes()));
  const std::string_view text = body.bytes();
  SecretBytes pem;
  pem.bytes().reserve(kPemBegin.size() + kPemEnd.size() + text.size() + text.size() / kPemLine + 3);
  pem.bytes().append(kPemBegin).append("\n");
  for (size_t at = 0; at < text.size(); at += kPemLine)
    pem.bytes().append(text.substr(at, kPemLine)).append("\n");
  pem.bytes().append(kPemEnd).append("\n");
  return pem;
}

}  // namespace kesto::tools
