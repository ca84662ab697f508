#pragma once
// Derived data kept between processes: one directory of files named after their key,
// "<key><suffix>", the key being 64 lower-case hexadecimal digits (a SHA-256 of what the
// data was derived from). Each file is a header line,
//   "<magic><key> <SHA-256 of the payload> <payload bytes>\n",
// followed by the payload. A file is used only when its header names the key asked for
// and its payload has the stated length and digest; anything else is as good as absent,
// and the caller derives and stores again. Nothing here is an error the user sees: a
// cache that cannot be read or written only costs the work it would have saved.
//
// A cache may have its payload checked in chunks instead (CacheDigest::kChunks), so that
// several threads read and check one large file at once: the header's digest is then the
// SHA-256 of the chunks' SHA-256 digests (in order, each written as 64 hexadecimal digits), the chunks being
// kCacheChunkBytes of the payload each (the last one shorter; an empty payload has none).
// A cache's files are all of one kind: its magic names the kind, so a file of the other
// kind fails the header's check and is as good as absent.
//
// The digest in the header catches damage (a torn write, a flipped bit, a truncation),
// not a forger: whoever can write the directory can write a matching header. The
// directory is private state (mode 0700, created under the state directory), writable by
// the same party who could as well replace the pinned keys beside it.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

namespace kesto::secure {

// No cache file larger than this is read.
inline constexpr size_t kMaxCacheFileBytes = 64 * 1024 * 1024;

// How a cache's payload is checked against damage (see above).
enum class CacheDigest {
  kWhole,   // one SHA-256 over the payload
  kChunks,  // a SHA-256 of the SHA-256 digests of its chunks
};
// The chunks of CacheDigest::kChunks: a 7.9 MB file is 31 of them, enough to share out
// evenly between 8 threads.
inline constexpr size_t kCacheChunkBytes = 256 * 1024;

// A payload read for use in place: bytes of its own (never a mapping of the file, so a
// file truncated or replaced after its check changes nothing here), placed so that they
// end on a 16-byte boundary: a table of records whose size is a multiple of 16 (or of
// what they need) at the end of the payload can be read where it lies, without a copy.
// The bytes may be written; nothing is written back.
class CachePayload {
 public:
  CachePayload() = default;
  std::span<char> bytes() const { return bytes_; }

 private:
  friend class KeyedCache;
  struct Free {
    void operator()(std::byte* bytes) const;
  };
  std::unique_ptr<std::byte, Free> storage_;
  std::span<char> bytes_;
};

class KeyedCache {
 public:
  // magic ends in a space, e.g. "kesto-patterns 1 "; suffix starts with a dot. fs makes
  // the directory, replaces and removes the files and lists them (tests inject faults
  // there); REQUIRES: it outlives the cache.
  KeyedCache(std::string dir, std::string_view magic, std::string_view suffix,
             platform::FileSystem& fs = platform::SystemFileSystem())
      : dir_(std::move(dir)), magic_(magic), suffix_(suffix), fs_(&fs) {}
  KeyedCache(std::string dir, std::string_view magic, std::string_view suffix, CacheDigest digest,
             platform::FileSystem& fs = platform::SystemFileSystem())
      : dir_(std::move(dir)), magic_(magic), suffix_(suffix), fs_(&fs), digest_(digest) {}

  // The payload stored for key once its header checks out; nothing when the file is
  // absent, unreadable, too large, truncated, for another key or damaged.
  std::optional<std::string> Load(const std::string& key) const;
  // The same, the payload read once into memory of its own (see CachePayload). With
  // CacheDigest::kChunks, up to threads threads (this one among them) read and check the
  // chunks at once, each into its place: the memory's first touch (its page faults) and the
  // digests are shared out too. Nothing of the payload is returned before every chunk is
  // checked.
  std::optional<CachePayload> LoadInPlace(const std::string& key, size_t threads = 1) const;

  // Replaces the file for key in one step (missing directories are created), then
  // removes the files of every other key. A replacement that fails part-way leaves the
  // file as it was and returns the error; the other keys' files then stay too.
  Error Store(const std::string& key, std::string_view payload) const;

  // Removes the files of every key but keep (all of them when keep is empty). Files that
  // are not cache files are left alone.
  void RemoveOthers(const std::string& keep) const;

  std::string PathFor(const std::string& key) const;

 private:
  std::string dir_;
  std::string magic_;
  std::string suffix_;
  platform::FileSystem* fs_;
  CacheDigest digest_ = CacheDigest::kWhole;
};

// True for 64 lower-case hexadecimal digits, the form of every key.
bool IsCacheKey(std::string_view text);

}  // namespace kesto::secure
