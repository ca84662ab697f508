#include "scan/internal/list.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/path.h"
#include "platform/posix/stat_info.h"

namespace kesto::scan {

namespace {

// What one getdents64 call may return: most directories fit in one, and the call after it
// reports the end. 32 KiB on the lister's stack, as much as readdir buffers.
constexpr size_t kDirentBuffer = 32 * 1024;

}  // namespace

KeptDirectory::~KeptDirectory() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

DirectoryListing::DirectoryListing(const std::string& dir, const KeptDirectory* parent, Error& error)
    : dir_(dir) {
  // A directory replaced by a link since it was examined is refused here, not followed:
  // O_NOFOLLOW on its own name, whether the rest of the path is walked again or is the
  // parent's open directory (which stays the directory that was listed, whatever happens
  // to its path since).
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  const size_t slash = dir.find_last_of('/');
  const bool relative =
      parent != nullptr && parent->handle() >= 0 && slash != std::string::npos && slash + 1 < dir.size();
  int opened = -1;
  do {
    opened = relative ? ::openat(static_cast<int>(parent->handle()), dir.c_str() + slash + 1, kFlags)
                      : ::open(dir.c_str(), kFlags);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    error = Error::System(errno, "open", dir);
    return;
  }
  handle_ = opened;  // closed by the destructor, on every way out
  // getdents64 straight into a buffer of our own: readdir's stream would first look at the
  // directory again (fstat) and set its flags (two fcntl), three calls per directory that
  // the open above already settled.
  alignas(dirent64) char buffer[kDirentBuffer];
  for (;;) {
    const ssize_t got = ::getdents64(opened, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = Error::System(errno, "readdir", dir);
      return;
    }
    if (got == 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      ListedEntry listed;
      listed.name = name;
      listed.directory = entry->d_type == DT_DIR;
      entries_.push_back(std::move(listed));
      kind_unknown_.push_back(entry->d_type == DT_UNKNOWN);
    }
  }
}

DirectoryListing::~DirectoryListing() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::unique_ptr<KeptDirectory> DirectoryListing::Keep() {
  if (handle_ < 0) return nullptr;
  auto kept = std::make_unique<KeptDirectory>(handle_);
  handle_ = -1;
  return kept;
}

void DirectoryListing::Stat(size_t begin, size_t end) {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  for (size_t i = begin; i < end; ++i) {
    ListedEntry& listed = entries_[i];
    // The entry itself, relative to the open directory: the metadata the scan needs next
    // (the verdict cache's key, the kind and size that decide whether the engine reads
    // the file, a directory's identity) without a lookup of the whole path per entry.
    struct stat st {};
    const bool stated = ::fstatat(fd, listed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int stat_errno = errno;
    if (stated) listed.info = platform::posix::InfoFromStat(st);
    if (!kind_unknown_[i]) continue;
    if (stated) {
      listed.directory = S_ISDIR(st.st_mode);
    } else {  // a file system that does not say, and an entry that cannot be looked at
      listed.error = Error::System(stat_errno, "lstat", platform::JoinPath(dir_, listed.name));
    }
  }
}

}  // namespace kesto::scan
