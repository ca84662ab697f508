#include "secure/keyed_cache.h"

#include <charconv>
#include <system_error>

#include "platform/path.h"
#include "secure/files.h"

namespace kesto::secure {
namespace {

constexpr size_t kHexDigest = 64;

std::string Header(std::string_view magic, const std::string& key, std::string_view payload) {
  std::string header(magic);
  header += key;
  header += ' ';
  header += Hash(payload);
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

std::optional<std::string> KeyedCache::Load(const std::string& key) const {
  if (dir_.empty() || !IsCacheKey(key)) return std::nullopt;
  auto bytes = ReadSmall(PathFor(key));
  if (!bytes) return std::nullopt;
  const std::string_view all(*bytes);
  const size_t eol = all.find('\n');
  if (eol == std::string_view::npos || eol > magic_.size() + 2 * (kHexDigest + 1) + 20) return std::nullopt;
  // "<key> <digest> <length>" after the magic.
  std::string_view line = all.substr(0, eol);
  if (!line.starts_with(magic_)) return std::nullopt;
  line.remove_prefix(magic_.size());
  if (line.size() < 2 * (kHexDigest + 1) + 1 || line.substr(0, kHexDigest) != key ||
      line[kHexDigest] != ' ') {
    return std::nullopt;
  }
  const std::string_view digest = line.substr(kHexDigest + 1, kHexDigest);
  if (!IsCacheKey(digest) || line[2 * kHexDigest + 1] != ' ') return std::nullopt;
  const std::string_view length_text = line.substr(2 * kHexDigest + 2);
  size_t length = 0;
  const auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc() || end != length_text.data() + length_text.size()) return std::nullopt;
  if (all.size() - (eol + 1) != length || Hash(all.substr(eol + 1)) != digest) return std::nullopt;
  bytes->erase(0, eol + 1);
  return bytes;
}

Error KeyedCache::Store(const std::string& key, std::string_view payload) const {
  if (dir_.empty()) return Error::Message("no cache directory");
  if (!IsCacheKey(key)) return Error::Message("invalid cache key");
  std::string file = Header(magic_, key, payload);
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
