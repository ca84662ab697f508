/*
 * Computes SHA-256 piece by piece on top of the crypto layer and gives the result as hex text. A
 * hasher leaves New already started, takes input through Update and is spent by Finish. HashFile
 * runs that sequence over an open file, from its current position to its end, and counts the bytes
 * as it goes.
 */
#include "secure/digest.h"

#include <vector>

#include "base/hex.h"
#include "secure/crypto.h"

namespace kesto::secure {

struct Sha256::State {
  // Declared before the context so that it is destroyed after it: the context needs a living
  // algorithm.
  crypto::Sha256Algorithm algorithm;
  crypto::Sha256Context context;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::New() {
  auto algorithm = crypto::Sha256Algorithm::New();
  if (!algorithm.ok()) return Error::Message("SHA-256 is not available");
  auto context = crypto::Sha256Context::New(*algorithm);
  if (!context.ok() || !context->Start()) return Error::Message("SHA-256 is not available");
  return Sha256(std::make_unique<State>(State{std::move(*algorithm), std::move(*context)}));
}

Error Sha256::Update(std::string_view bytes) {
  if (!state_->context.Update(bytes.data(), bytes.size())) return Error::Message("SHA-256 failed");
  return Error();
}

Result<std::string> Sha256::Finish() {
  crypto::Sha256Digest digest;
  if (!state_->context.Finish(digest)) return Error::Message("SHA-256 failed");
  return HexLower(std::span<const unsigned char>(digest));
}

Result<FileDigest> HashFile(platform::File& file) {
  auto hasher = Sha256::New();
  if (!hasher.ok()) return hasher.error();
  std::vector<char> buffer(size_t{1} << 16);
  FileDigest result;
  for (;;) {
    auto n = file.Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    // A read of zero bytes is the end, so an empty file gives size 0 and the digest of no input.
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
