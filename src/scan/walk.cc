#include "scan/internal/walk.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "scan/internal/list.h"

namespace kesto::scan {

namespace {

Error WalkEntry(const std::string& path, bool directory, const platform::FileInfo* info,
                const Visitor& visit) {
  auto decision = visit(path, directory, info, Error());
  if (!decision.ok()) return decision.error();
  if (!directory || *decision == Visit::kSkipDirectory) return Error();

  Error listing;
  std::vector<ListedEntry> entries = ListDirectory(path, listing);
  if (!listing.ok()) {
    if (auto again = visit(path, true, nullptr, listing); !again.ok()) return again.error();
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });  // bytes
  for (const ListedEntry& entry : entries) {
    const std::string child = platform::JoinPath(path, entry.name);
    if (!entry.error.ok()) {
      if (auto reported = visit(child, false, nullptr, entry.error); !reported.ok()) return reported.error();
      continue;
    }
    const platform::FileInfo* child_info = entry.info ? &*entry.info : nullptr;
    if (Error err = WalkEntry(child, entry.directory, child_info, visit); !err.ok()) return err;
  }
  return Error();
}

}  // namespace

Error Walk(const std::string& root, const Visitor& visit) {
  try {
    auto info = platform::StatNoFollow(root);
    if (!info.ok()) {
      auto reported = visit(root, false, nullptr, info.error());
      return reported.ok() ? Error() : reported.error();
    }
    // A link given as a root is not followed either.
    return WalkEntry(root, info->directory && !info->symlink, &*info, visit);
  } catch (const std::exception& e) {  // allocation failures
    return Error::Message("walk " + root + ": " + e.what());
  }
}

}  // namespace kesto::scan
