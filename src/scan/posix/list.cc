#include "scan/internal/list.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/path.h"
#include "platform/posix/stat_info.h"

namespace kesto::scan {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::vector<ListedEntry> ListDirectory(const std::string& dir, Error& error) {
  std::vector<ListedEntry> entries;
  // A directory replaced by a link since it was examined is refused here, not followed.
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = Error::System(errno, "open", dir);
    return entries;
  }
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    error = Error::System(errno, "open", dir);
    ::close(fd);
    return entries;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) error = Error::System(errno, "readdir", dir);
      return entries;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ListedEntry listed;
    listed.name = entry->d_name;
    // The entry itself, relative to the open directory: the metadata the scan needs next
    // (the verdict cache's key, the kind and size that decide whether the engine reads the
    // file, a directory's identity) without a lookup of the whole path per entry.
    struct stat st {};
    const bool stated = ::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int stat_errno = errno;
    if (stated) listed.info = platform::posix::InfoFromStat(st);
    if (entry->d_type != DT_UNKNOWN) {
      listed.directory = entry->d_type == DT_DIR;
    } else if (!stated) {  // a file system that does not say, and an entry that cannot be looked at
      listed.error = Error::System(stat_errno, "lstat", platform::JoinPath(dir, entry->d_name));
    } else {
      listed.directory = S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(listed));
  }
}

}  // namespace kesto::scan
