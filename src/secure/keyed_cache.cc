#include "secure/keyed_cache.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "secure/files.h"

namespace kesto::secure {
namespace {

constexpr size_t kHexDigest = 64;

// The chunks of a payload of length bytes under CacheDigest::kChunks.
size_t ChunkCount(size_t length) { return (length + kCacheChunkBytes - 1) / kCacheChunkBytes; }

// The digest of chunk digests, each 64 hexadecimal digits, in order.
std::string DigestOfChunks(const std::vector<std::string>& digests) {
  std::string all;
  all.reserve(digests.size() * kHexDigest);
  for (const std::string& digest : digests) all += digest;
  return Hash(all);
}

// The digest of payload as the header states it.
std::string PayloadDigest(std::string_view payload, CacheDigest kind) {
  if (kind == CacheDigest::kWhole) return Hash(payload);
  std::vector<std::string> digests(ChunkCount(payload.size()));
  for (size_t i = 0; i < digests.size(); ++i)
    digests[i] = Hash(payload.substr(i * kCacheChunkBytes, kCacheChunkBytes));
  return DigestOfChunks(digests);
}

std::string Header(std::string_view magic, const std::string& key, std::string_view payload,
                   CacheDigest kind) {
  std::string header(magic);
  header += key;
  header += ' ';
  header += PayloadDigest(payload, kind);
  header += ' ';
  header += std::to_string(payload.size());
  header += '\n';
  return header;
}

// The whole file at path when it is a regular file of at most kMaxCacheFileBytes.
std::optional<std::string> ReadSmall(const std::string& path) {
  auto opened = OpenReadWithInfo(path);
  if (!opened.ok() || !opened->info.regular || opened->info.size < 0 ||
      opened->info.size > static_cast<int64_t>(kMaxCacheFileBytes)) {
    return std::nullopt;
  }
  // One byte more than the size seen, so that a file that grew meanwhile is noticed.
  std::string bytes(static_cast<size_t>(opened->info.size) + 1, '\0');
  auto n = opened->file.ReadFull(bytes.data(), bytes.size());
  if (!n.ok() || *n != static_cast<size_t>(opened->info.size)) return std::nullopt;
  bytes.resize(*n);
  return bytes;
}

}  // namespace

void CachePayload::Free::operator()(std::byte* bytes) const {
  ::operator delete (bytes, std::align_val_t{alignof(std::max_align_t)});
}

bool IsCacheKey(std::string_view text) {
  if (text.size() != kHexDigest) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string KeyedCache::PathFor(const std::string& key) const {
  std::string path = dir_;
  path += '/';
  path += key;
  path += suffix_;
  return path;
}

namespace {

// The longest header line there is: the magic, the key, the digest and a length.
size_t MaxHeader(std::string_view magic) { return magic.size() + 2 * (kHexDigest + 1) + 20; }

struct HeaderLine {
  std::string_view digest;  // of the payload
  size_t length = 0;        // of the payload
};

// The header line (without its line break) when it names key and states a digest and a
// length.
std::optional<HeaderLine> ParseHeader(std::string_view line, std::string_view magic, const std::string& key) {
  if (!line.starts_with(magic)) return std::nullopt;
  line.remove_prefix(magic.size());
  // "<key> <digest> <length>" after the magic.
  if (line.size() < 2 * (kHexDigest + 1) + 1 || line.substr(0, kHexDigest) != key ||
      line[kHexDigest] != ' ') {
    return std::nullopt;
  }
  HeaderLine header;
  header.digest = line.substr(kHexDigest + 1, kHexDigest);
  if (!IsCacheKey(header.digest) || line[2 * kHexDigest + 1] != ' ') return std::nullopt;
  const std::string_view length_text = line.substr(2 * kHexDigest + 2);
  const auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), header.length);
  if (ec != std::errc() || end != length_text.data() + length_text.size()) return std::nullopt;
  return header;
}

}  // namespace

std::optional<std::string> KeyedCache::Load(const std::string& key) const {
  if (dir_.empty() || !IsCacheKey(key)) return std::nullopt;
  auto bytes = ReadSmall(PathFor(key));
  if (!bytes) return std::nullopt;
  const std::string_view all(*bytes);
  const size_t eol = all.find('\n');
  if (eol == std::string_view::npos || eol > MaxHeader(magic_)) return std::nullopt;
  const std::optional<HeaderLine> header = ParseHeader(all.substr(0, eol), magic_, key);
  if (!header) return std::nullopt;
  if (all.size() - (eol + 1) != header->length ||
      PayloadDigest(all.substr(eol + 1), digest_) != header->digest)
    return std::nullopt;
  bytes->erase(0, eol + 1);
  return bytes;
}

namespace {

// Reads the length bytes of a payload at offset of file into at (which has room for one byte
// more, so that a file that grew meanwhile is noticed) and checks them against digest.
bool ReadWhole(platform::File& file, int64_t offset, char* at, size_t length, std::string_view digest) {
  auto got = file.ReadFullAt(at, length + 1, offset);
  return got.ok() && *got == length && Hash(std::string_view(at, length)) == digest;
}

// The same for a payload checked in chunks, with up to threads threads (this one among
// them) each taking the next chunk not yet taken, reading it into its place and hashing it.
// The chunks' digests are each written by the thread that took the chunk and read here
// once every thread is joined; next and failed are shared.
bool ReadChunks(platform::File& file, int64_t offset, char* at, size_t length, std::string_view digest,
                size_t threads) {
  const size_t chunks = ChunkCount(length);
  std::vector<std::string> digests(chunks);
  std::atomic<size_t> next = 0;
  std::atomic<bool> failed = false;
  const auto work = [&] {
    try {
      for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < chunks;) {
        const size_t begin = i * kCacheChunkBytes;
        const size_t size = std::min(kCacheChunkBytes, length - begin);
        // The last chunk asks for one byte more: the file must end where the header says.
        const size_t ask = i + 1 == chunks ? size + 1 : size;
        auto got = file.ReadFullAt(at + begin, ask, offset + static_cast<int64_t>(begin));
        if (!got.ok() || *got != size) {
          failed = true;
          return;
        }
        digests[i] = Hash(std::string_view(at + begin, size));
      }
    } catch (const std::exception&) {  // no memory for an error's or a digest's text
      failed = true;
    }
  };
  if (chunks == 0) {  // nothing to share out; the file must end after its header
    char extra = 0;
    auto got = file.ReadFullAt(&extra, 1, offset);
    if (!got.ok() || *got != 0) return false;
  }
  std::vector<std::thread> helpers;
  // A helper's start (some tens of microseconds) pays for itself with about two chunks to
  // read and hash: a file of a chunk or two is read by this thread alone.
  const size_t want = std::clamp<size_t>(chunks / 2, 1, threads);
  try {
    for (size_t i = 1; i < want; ++i) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to be had: those started and this one read the rest.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return !failed.load() && DigestOfChunks(digests) == digest;
}

}  // namespace

std::optional<CachePayload> KeyedCache::LoadInPlace(const std::string& key, size_t threads) const {
  if (dir_.empty() || !IsCacheKey(key)) return std::nullopt;
  auto opened = OpenReadWithInfo(PathFor(key));
  if (!opened.ok() || !opened->info.regular || opened->info.size < 0 ||
      opened->info.size > static_cast<int64_t>(kMaxCacheFileBytes)) {
    return std::nullopt;
  }
  const auto size = static_cast<size_t>(opened->info.size);
  // The header first, so that the payload can be read straight to where it is to lie.
  char start[256];
  static_assert(sizeof start > 2 * (kHexDigest + 1) + 20 + 32, "room for the header and a magic");
  const size_t head = std::min(size, std::min(sizeof start, MaxHeader(magic_) + 1));
  auto got = opened->file.ReadFull(start, head);
  if (!got.ok() || *got != head) return std::nullopt;
  const std::string_view first(start, head);
  const size_t eol = first.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  const std::optional<HeaderLine> header = ParseHeader(first.substr(0, eol), magic_, key);
  if (!header || size - (eol + 1) != header->length) return std::nullopt;
  // One byte more than the payload, so that a file that grew meanwhile is noticed; the
  // payload's end on a 16-byte boundary.
  constexpr size_t kAlign = alignof(std::max_align_t);
  const size_t length = header->length;
  const size_t pad = (kAlign - length % kAlign) % kAlign;
  CachePayload payload;
  // From the allocation function, uninitialised: the read fills what is used, and the
  // records a caller finds there are its objects.
  payload.storage_.reset(
      static_cast<std::byte*>(::operator new (pad + length + 1, std::align_val_t{kAlign})));
  char* const at = reinterpret_cast<char*>(payload.storage_.get()) + pad;
  const auto offset = static_cast<int64_t>(eol + 1);
  const bool checked =
      digest_ == CacheDigest::kWhole
          ? ReadWhole(opened->file, offset, at, length, header->digest)
          : ReadChunks(opened->file, offset, at, length, header->digest, std::max<size_t>(threads, 1));
  if (!checked) return std::nullopt;
  payload.bytes_ = std::span<char>(at, length);
  return payload;
}

Error KeyedCache::Store(const std::string& key, std::string_view payload) const {
  if (dir_.empty()) return Error::Message("no cache directory");
  if (!IsCacheKey(key)) return Error::Message("invalid cache key");
  std::string file = Header(magic_, key, payload, digest_);
  file += payload;
  if (Error err = AtomicWrite(PathFor(key), file, 0600, *fs_); !err.ok()) return err;
  RemoveOthers(key);
  return Error();
}

void KeyedCache::RemoveOthers(const std::string& keep) const {
  if (dir_.empty()) return;
  // Nothing listed, or a file that stays, costs only the space: the next store tries again.
  auto entries = fs_->List(dir_);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!name.ends_with(suffix_)) continue;
    const std::string key = name.substr(0, name.size() - suffix_.size());
    if (!IsCacheKey(key) || key == keep) continue;
    (void)fs_->Remove(platform::JoinPath(dir_, name));
  }
}

}  // namespace kesto::secure
