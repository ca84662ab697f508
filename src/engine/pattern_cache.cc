#include "engine/pattern_cache.h"

#include <hs.h>

#include <charconv>
#include <filesystem>
#include <system_error>

#include "secure/digest.h"
#include "secure/files.h"

namespace kesto::engine {
namespace {

constexpr std::string_view kMagic = "kesto-patterns 1 ";
constexpr std::string_view kSuffix = ".hsdb";
constexpr size_t kHexDigest = 64;

std::string Sha256Hex(std::string_view bytes) {
  auto hasher = secure::Sha256::New();
  if (!hasher.ok() || !hasher->Update(bytes).ok()) return {};
  auto digest = hasher->Finish();
  return digest.ok() ? *digest : std::string();
}

bool IsKey(std::string_view name) {
  if (name.size() != kHexDigest) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Header(const std::string& key, std::string_view serialized) {
  std::string header(kMagic);
  header += key;
  header += ' ';
  header += Sha256Hex(serialized);
  header += ' ';
  header += std::to_string(serialized.size());
  header += '\n';
  return header;
}

// The whole file at path when it is a regular file of at most kMaxPatternCacheBytes.
std::optional<std::string> ReadSmall(const std::string& path) {
  auto opened = secure::OpenReadWithInfo(path);
  if (!opened.ok() || !opened->info.regular || opened->info.size < 0 ||
      opened->info.size > static_cast<int64_t>(kMaxPatternCacheBytes)) {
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

std::string PatternKey(const std::vector<std::string>& patterns) {
  auto hasher = secure::Sha256::New();
  if (!hasher.ok()) return {};
  std::string head(kMagic);
  head += hs_version();
  head += '\n';
  bool ok = hasher->Update(head).ok();
  for (const std::string& p : patterns) {
    const std::string length = std::to_string(p.size()) + ':';
    ok = ok && hasher->Update(length).ok() && hasher->Update(p).ok();
  }
  auto digest = hasher->Finish();
  return ok && digest.ok() ? *digest : std::string();
}

std::string PatternCache::PathFor(const std::string& key) const {
  std::string path = dir_;
  path += '/';
  path += key;
  path += kSuffix;
  return path;
}

std::optional<std::string> PatternCache::Load(const std::string& key) const {
  if (dir_.empty() || !IsKey(key)) return std::nullopt;
  auto bytes = ReadSmall(PathFor(key));
  if (!bytes) return std::nullopt;
  const std::string_view all(*bytes);
  const size_t eol = all.find('\n');
  if (eol == std::string_view::npos || eol > 256) return std::nullopt;
  // "<key> <digest> <length>" after the magic.
  std::string_view line = all.substr(0, eol);
  if (!line.starts_with(kMagic)) return std::nullopt;
  line.remove_prefix(kMagic.size());
  if (line.size() < 2 * (kHexDigest + 1) + 1 || line.substr(0, kHexDigest) != key || line[kHexDigest] != ' ') {
    return std::nullopt;
  }
  const std::string_view digest = line.substr(kHexDigest + 1, kHexDigest);
  if (!IsKey(digest) || line[2 * kHexDigest + 1] != ' ') return std::nullopt;
  const std::string_view length_text = line.substr(2 * kHexDigest + 2);
  size_t length = 0;
  const auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc() || end != length_text.data() + length_text.size()) return std::nullopt;
  const std::string_view payload = all.substr(eol + 1);
  if (payload.size() != length || Sha256Hex(payload) != digest) return std::nullopt;
  return std::string(payload);
}

Error PatternCache::Store(const std::string& key, std::string_view serialized) const {
  if (dir_.empty()) return Error::Message("no pattern cache directory");
  if (!IsKey(key)) return Error::Message("invalid pattern cache key");
  std::string file = Header(key, serialized);
  file += serialized;
  if (Error err = secure::AtomicWrite(PathFor(key), file, 0600); !err.ok()) return err;
  RemoveOthers(key);
  return Error();
}

void PatternCache::RemoveOthers(const std::string& keep) const {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    const std::string key = name.substr(0, name.size() - kSuffix.size());
    if (!IsKey(key) || key == keep) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace kesto::engine
