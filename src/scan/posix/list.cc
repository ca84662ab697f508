#include "scan/internal/list.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/path.h"
#include "platform/posix/stat_info.h"

namespace kesto::scan {

namespace {

// The open directory, closed on every way out.
class DirectoryFd {
 public:
  explicit DirectoryFd(int fd) : fd_(fd) {}
  ~DirectoryFd() { ::close(fd_); }
  DirectoryFd(const DirectoryFd&) = delete;
  DirectoryFd& operator=(const DirectoryFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What one getdents64 call may return: most directories fit in one, and the call after it
// reports the end. 32 KiB on the lister's stack, as much as readdir buffers.
constexpr size_t kDirentBuffer = 32 * 1024;

}  // namespace

std::vector<ListedEntry> ListDirectory(const std::string& dir, Error& error) {
  std::vector<ListedEntry> entries;
  // A directory replaced by a link since it was examined is refused here, not followed.
  int opened = -1;
  do {
    opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    error = Error::System(errno, "open", dir);
    return entries;
  }
  const DirectoryFd fd(opened);
  // getdents64 straight into a buffer of our own: readdir's stream would first look at the
  // directory again (fstat) and set its flags (two fcntl), three calls per directory that
  // the open above already settled.
  alignas(dirent64) char buffer[kDirentBuffer];
  for (;;) {
    const ssize_t got = ::getdents64(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = Error::System(errno, "readdir", dir);
      return entries;
    }
    if (got == 0) return entries;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      ListedEntry listed;
      listed.name = name;
      // The entry itself, relative to the open directory: the metadata the scan needs next
      // (the verdict cache's key, the kind and size that decide whether the engine reads
      // the file, a directory's identity) without a lookup of the whole path per entry.
      struct stat st {};
      const bool stated = ::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      const int stat_errno = errno;
      if (stated) listed.info = platform::posix::InfoFromStat(st);
      if (entry->d_type != DT_UNKNOWN) {
        listed.directory = entry->d_type == DT_DIR;
      } else if (!stated) {  // a file system that does not say, and an entry that cannot be looked at
        listed.error = Error::System(stat_errno, "lstat", platform::JoinPath(dir, name));
      } else {
        listed.directory = S_ISDIR(st.st_mode);
      }
      entries.push_back(std::move(listed));
    }
  }
}

}  // namespace kesto::scan
