#pragma once
// Listing one directory for the walk, without following links: the directory itself is
// opened only when it is a directory and not a link, and each entry's kind is that of the
// entry itself. POSIX sources in posix/ (open with O_NOFOLLOW, getdents64), Windows in
// windows/ (FindFirstFileExW; name-surrogate reparse points are not directories).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
};

// A listed directory kept open after its listing so that its subdirectories are opened
// relative to it (POSIX: its descriptor, closed by the destructor): such an open looks up
// one name, where an open by the whole path walks every component again. Windows keeps none.
class KeptDirectory {
 public:
  explicit KeptDirectory(intptr_t handle) : handle_(handle) {}
  ~KeptDirectory();
  KeptDirectory(const KeptDirectory&) = delete;
  KeptDirectory& operator=(const KeptDirectory&) = delete;
  intptr_t handle() const { return handle_; }

 private:
  intptr_t handle_;
};

// A directory's listing in two steps, so that the metadata calls of a large directory can
// be shared between threads: the constructor opens dir and reads the entries' names and
// kinds, in the order the system returns them ("." and ".." left out); Stat then takes the
// metadata of a range of them (on POSIX one fstatat each, relative to the open directory;
// on Windows nothing). On a failure, error is set and the entries read before it are kept.
class DirectoryListing {
 public:
  DirectoryListing(const std::string& dir, Error& error) : DirectoryListing(dir, nullptr, error) {}
  // The same, dir opened relative to parent when one is given: the directory that holds it,
  // kept from its own listing, dir being its path joined with dir's last component. Only
  // that name is looked up, with the same refusal of a link; dir's text is for errors.
  DirectoryListing(const std::string& dir, const KeptDirectory* parent, Error& error);
  ~DirectoryListing();  // closes the directory unless it was kept
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  std::vector<ListedEntry>& entries() { return entries_; }
  // The metadata of entries [begin, end): info, and the kind where reading the names did
  // not tell it. May be called from several threads at once for ranges that do not overlap.
  void Stat(size_t begin, size_t end);
  // The open directory, handed over for opening its subdirectories once the listing is done
  // with it (no Stat after this); null where there is none (Windows, or the open failed).
  std::unique_ptr<KeptDirectory> Keep();

 private:
  std::string dir_;
  std::vector<ListedEntry> entries_;
  std::vector<bool> kind_unknown_;  // of entries_, written only by the constructor
  intptr_t handle_ = -1;            // the open directory where Stat needs it (POSIX: its descriptor)
};

// The entries of dir with their metadata: a DirectoryListing's names, all stated.
inline std::vector<ListedEntry> ListDirectory(const std::string& dir, Error& error) {
  DirectoryListing listing(dir, error);
  listing.Stat(0, listing.entries().size());
  return std::move(listing.entries());
}

}  // namespace kesto::scan
