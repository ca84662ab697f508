#pragma once
// The directory walk of a scan: the root first, then each directory's entries in byte
// order of their names, depth first, a directory reported before its contents. Links are
// never followed: a symbolic link (or, on Windows, a junction or mount point) is reported
// as an entry that is not a directory, whatever it points to.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file.h"
#include "scan/internal/list.h"

namespace kesto::scan {

enum class Visit {
  kContinue,       // go on; for a directory, enter it
  kSkipDirectory,  // do not enter this directory
};

// Called once per entry with its path (the root's text joined with the names below it),
// whether it is a directory, its metadata when the walk has it (taken without following a
// link, when the root was looked at or its directory listed; null otherwise, and with an
// error), and the error met when examining it (empty when none). A
// directory that cannot be listed is reported a second time, with the listing error,
// after its first visit; the entries read before the failure are still walked. An error
// returned by the visitor ends the walk at once.
using Visitor = std::function<Result<Visit>(const std::string& path, bool directory,
                                            const platform::FileInfo* info, const Error& error)>;

// Listing directories ahead of the walk, on threads of their own: the walk's own thread then
// mostly visits, while the system calls of listing (open, getdents, one fstatat per entry)
// run beside it. Only listings are made ahead; every visit, and so every record, still
// comes from the calling thread in walk order, and a directory is entered only when its
// visit says so.
struct WalkAhead {
  // Threads listing ahead; 0: none, each directory is listed when the walk reaches it.
  size_t listers = 0;
  // Whether a directory met in a listing (its path and metadata) may be listed before its
  // visit: false for anything the visitor would refuse to enter, since such a directory
  // must not even be opened. Called from the listers' threads, several at once.
  std::function<bool(const std::string& path, const platform::FileInfo& info)> may_list;
  // Called on the walk's thread with a directory's entries [begin, end) a little before
  // they are visited, a run of them at a time: a visitor that looks each entry up in a
  // large table can start the memory loads of a run at once instead of waiting for each
  // in turn.
  std::function<void(const std::vector<ListedEntry>& entries, size_t begin, size_t end)> before_visits;
};

// Walks root; returns the error with which the visitor ended the walk, or nothing.
Error Walk(const std::string& root, const Visitor& visit, const WalkAhead& ahead = {});

}  // namespace kesto::scan
