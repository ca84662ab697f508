#pragma once
// Compiled pattern databases kept between processes, so that a scan over definitions seen
// before starts without compiling its patterns (tens of milliseconds for a full set).
//
// One directory of files named after their key: "<key>.hsdb", the key being the SHA-256
// of what the database is compiled from (PatternKey). Each file is a header line,
//   "kesto-patterns 1 <key> <SHA-256 of the payload> <payload bytes>\n",
// followed by the serialized database. A file is used only when its header names the key
// asked for and its payload has the stated length and digest; anything else is as good
// as absent, and the caller compiles and stores again. Nothing here is an error the user
// sees: a cache that cannot be read or written only costs the compile.
//
// The directory is private state (created with mode 0700 under the state directory), like
// the definitions it is derived from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesto::engine {

// No cache file larger than this is read.
inline constexpr size_t kMaxPatternCacheBytes = 64 * 1024 * 1024;

// The key of a pattern list: the lower-case hexadecimal SHA-256 of the pattern library's
// version, the cache format and the patterns in order, each with its length. Another list,
// another order or another library version gives another key.
std::string PatternKey(const std::vector<std::string>& patterns);

class PatternCache {
 public:
  explicit PatternCache(std::string dir) : dir_(std::move(dir)) {}

  // The serialized database stored for key once its header checks out; nothing when the
  // file is absent, unreadable, too large, truncated, for another key or damaged.
  std::optional<std::string> Load(const std::string& key) const;

  // Replaces the file for key in one step (missing directories are created), then
  // removes the files of every other key.
  Error Store(const std::string& key, std::string_view serialized) const;

  // Removes the files of every key but keep (all of them when keep is empty). Files that
  // are not cache files are left alone.
  void RemoveOthers(const std::string& keep) const;

  std::string PathFor(const std::string& key) const;

 private:
  std::string dir_;
};

}  // namespace kesto::engine
