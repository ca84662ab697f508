#pragma once
// Listing one directory for the walk, without following links: the directory itself is
// opened only when it is a directory and not a link, and each entry's kind is that of the
// entry itself. POSIX sources in posix/ (open with O_NOFOLLOW, getdents64), Windows in
// windows/ (FindFirstFileExW; name-surrogate reparse points are not directories).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace kesto::scan {

struct ListedEntry {
  std::string name;
  bool directory = false;
  Error error;  // the entry's kind could not be told
  // The entry's own metadata (a link described, not followed), taken while its directory
  // was open: on POSIX by fstatat relative to it, which looks up one name instead of every
  // component of the path again. Empty where the listing has none (Windows, or an entry
  // gone by then); the walk's visitor then looks for itself and meets what is there.
  std::optional<platform::FileInfo> info;
  // What the walk's WalkAhead::look stored for the entry on the thread that listed it;
  // 0 where nothing was looked up.
  uint64_t looked = 0;
};

// The entries of dir, in the order the system returns them ("." and ".." left out).
// On a failure, error is set and the entries read before it are returned.
std::vector<ListedEntry> ListDirectory(const std::string& dir, Error& error);

}  // namespace kesto::scan
