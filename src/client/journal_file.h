#pragma once
// The journal's one write: a whole line appended in a single system call, so that
// processes sharing a state directory never interleave their lines (posix/, windows/).

#include <string>
#include <string_view>

#include "base/error.h"

namespace kesto::client {

// Opens path for appending (created with mode 0600 when missing), writes data with one
// write and closes it. A symbolic link (on Windows any reparse point) at path is refused,
// never followed, and a dangling one creates nothing. Errors: the system's, for the open,
// the write or the close.
//
// The file is kept ending in a whole line: a short write (a full file system) is taken
// back where the platform allows it and nothing was appended after it (not on Windows),
// and an append to a file that ends inside a line starts with a line feed of its own, so
// that a fragment left behind never swallows the next line.
Error AppendOnce(const std::string& path, std::string_view data);

}  // namespace kesto::client
