/*
 * Wraps an OpenSSL digest context in a hasher and runs whole files through it. The order is New,
 * any number of Update calls, then Finish once; HashFile follows it with a single buffer.
 */
#include "secure/digest.h"

#include <openssl/evp.h>

#include <vector>

#include "base/hex.h"

namespace kesto::secure {

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it. A moved-from hasher has no state and must not be fed or finished.
Sha256::~Sha256() = default;

Result<Sha256> Sha256::New() {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_MD_CTX_new());
  if (!state->ctx || EVP_DigestInit_ex2(state->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error::Message("SHA-256 is not available");
  }
  return Sha256(std::move(state));
}

Error Sha256::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) return Error::Message("SHA-256 failed");
  return Error();
}

Result<std::string> Sha256::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) != 1) return Error::Message("SHA-256 failed");
  // SHA-256 fills 32 bytes of the larger buffer, hence 64 characters.
  return HexLower(std::span<const unsigned char>(digest, length));
}

Result<FileDigest> HashFile(platform::File& file) {
  auto hasher = Sha256::New();
  if (!hasher.ok()) return hasher.error();
  std::vector<char> buffer(size_t{1} << 16);
  FileDigest result;
  for (;;) {
    auto n = file.Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    // A read of zero bytes is the end of the file; an empty file gives size 0 and the digest of no
    // bytes.
    if (*n == 0) break;
    if (Error err = hasher->Update(std::string_view(buffer.data(), *n)); !err.ok()) return err;
    result.size += static_cast<int64_t>(*n);
  }
  auto digest = hasher->Finish();
  if (!digest.ok()) return digest.error();
  result.sha256 = std::move(*digest);
  return result;
}

}  // namespace kesto::secure
