#pragma once
// Streaming SHA-256: one hasher fed piece by piece, so that large files (executables,
// downloads) are hashed as they pass through a single buffer and are never held whole.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"

namespace kesto::secure {

// One SHA-256 computation. Move-only; one thread at a time.
class Sha256 {
 public:
  // Fails only when the crypto library cannot provide SHA-256.
  static Result<Sha256> New();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Error Update(std::string_view bytes);
  // The digest of everything fed so far as 64 lower-case hexadecimal characters. Ends the
  // computation: no Update may follow.
  Result<std::string> Finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The lower-case hexadecimal SHA-256 of the rest of file and how many bytes it had, read
// once through one buffer. A read error is the file's own, unchanged.
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};
Result<FileDigest> HashFile(platform::File& file);

}  // namespace kesto::secure
