#pragma once
// The directory walk of a scan: the root first, then each directory's entries in byte
// order of their names, depth first, a directory reported before its contents. Links are
// never followed: a symbolic link (or, on Windows, a junction or mount point) is reported
// as an entry that is not a directory, whatever it points to.

#include <functional>
#include <string>

#include "base/result.h"
#include "platform/file.h"

namespace kesto::scan {

enum class Visit {
  kContinue,        // go on; for a directory, enter it
  kSkipDirectory,   // do not enter this directory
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

// Walks root; returns the error with which the visitor ended the walk, or nothing.
Error Walk(const std::string& root, const Visitor& visit);

}  // namespace kesto::scan
