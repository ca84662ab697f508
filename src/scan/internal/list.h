#pragma once
// Listing one directory for the walk, without following links: the directory itself is
// opened only when it is a directory and not a link, and each entry's kind is that of the
// entry itself. POSIX sources in posix/ (openat with O_NOFOLLOW, readdir), Windows in
// windows/ (FindFirstFileExW; name-surrogate reparse points are not directories).

#include <string>
#include <vector>

#include "base/error.h"

namespace kesto::scan {

struct ListedEntry {
  std::string name;
  bool directory = false;
  Error error;  // the entry's kind could not be told
};

// The entries of dir, in the order the system returns them ("." and ".." left out).
// On a failure, error is set and the entries read before it are returned.
std::vector<ListedEntry> ListDirectory(const std::string& dir, Error& error);

}  // namespace kesto::scan
