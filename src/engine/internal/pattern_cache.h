#pragma once
// Compiled pattern databases kept between processes, so that a scan over definitions seen
// before starts without compiling its patterns (tens of milliseconds for a full set).
//
// One directory of files named after their key: "<key>.hsdb", the key being the SHA-256
// of what the database is compiled from (PatternKey), each file a checked header line
// "kesto-patterns 1 <key> <SHA-256 of the payload> <payload bytes>\n" and the serialized
// database (secure/keyed_cache.h). A file that does not check out is as good as absent,
// and the caller compiles and stores again; a cache that cannot be read or written only
// costs the compile.
//
// The directory is private state (created with mode 0700 under the state directory), like
// the definitions it is derived from.

#include <string>
#include <vector>

#include "secure/keyed_cache.h"

namespace kesto::engine {

// The key of a pattern list: the lower-case hexadecimal SHA-256 of the pattern library's
// version, the cache format and the patterns in order, each with its length. Another list,
// another order or another library version gives another key.
std::string PatternKey(const std::vector<std::string>& patterns);

class PatternCache : public secure::KeyedCache {
 public:
  explicit PatternCache(std::string dir) : KeyedCache(std::move(dir), "kesto-patterns 1 ", ".hsdb") {}
};

}  // namespace kesto::engine
