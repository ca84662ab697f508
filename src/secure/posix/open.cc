// Opening files for reading on POSIX systems: never through a final symbolic link, never
// blocking on a FIFO, and, for the confined open, never outside the given directory.

#include "secure/internal/posix/open.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/stat_info.h"
#include "secure/files.h"

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define KESTO_HAVE_OPENAT2 1
#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif
#endif

namespace kesto::secure {

namespace {

// O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a writer, and a
// read of it fail with EAGAIN rather than wait; regular files ignore it. O_NOCTTY keeps a
// terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

int OpenAt(int dir, const char* name, int flags) {
  for (;;) {
    int fd = ::openat(dir, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

Result<OpenedFile> OpenReadWithInfo(const std::string& path) {
  if (platform::HasZeroByte(path)) return Error::System(EINVAL, "open", path);
  int fd = OpenAt(AT_FDCWD, path.c_str(), kReadFlags);
  if (fd < 0) return Error::System(errno, "open", path);
  platform::File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::System(errno, "open", path);
  if (S_ISDIR(st.st_mode)) return Error::System(EISDIR, "open", path);
  return OpenedFile{std::move(file), platform::posix::InfoFromStat(st)};
}

Result<platform::File> OpenRead(const std::string& path) {
  auto opened = OpenReadWithInfo(path);
  if (!opened.ok()) return opened.error();
  return std::move(opened->file);
}

namespace posix {

Result<platform::File> OpenBeneath(const platform::File& root, const std::string& path) {
#if defined(KESTO_HAVE_OPENAT2)
  if (platform::HasZeroByte(path)) return Error::System(EINVAL, "open", path);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(kReadFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a concurrent rename made the kernel unsure that ".." stayed beneath the root;
  // it asks for a retry. A few are plenty; after that the error is returned.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root.native(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return platform::File(static_cast<int>(fd), path);
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return Error::System(errno, "open", path);
  }
#else
  (void)root;
  return Error::System(ENOSYS, "open", path);
#endif
}

Result<platform::File> OpenBeneathByWalk(const platform::File& root, const std::string& path) {
  if (platform::HasZeroByte(path)) return Error::System(EINVAL, "open", path);
  if (path.empty()) return Error::System(ENOENT, "open", path);
  if (path.front() == '/') return Error::System(EXDEV, "open", path);

  // The components that name something; "." and empty ones (from "//") change nothing.
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return Error::System(EXDEV, "open", path);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  const bool wants_directory = path.back() == '/';
  if (parts.empty()) parts.emplace_back(".");

  int dir = root.native();
  platform::File current;  // the intermediate directory, closed as the walk moves on
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    int flags = last ? kReadFlags : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (last && wants_directory) flags |= O_DIRECTORY;
    int fd = OpenAt(dir, parts[i].c_str(), flags);
    if (fd < 0) {
      int code = errno;
      // A link met with O_NOFOLLOW and O_DIRECTORY reads as "not a directory"; say what it is.
      if (code == ENOTDIR && !last) {
        struct stat st {};
        if (::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          code = ELOOP;
      }
      return Error::System(code, "open", path);
    }
    platform::File next(fd, path);
    if (last) return next;
    current = std::move(next);
    dir = current.native();
  }
  return Error::System(ENOENT, "open", path);  // not reached: parts is never empty
}

}  // namespace posix

Result<platform::File> OpenRootRead(const platform::File& root, const std::string& path) {
  if (!root.valid()) return Error::System(EBADF, "open", path);
  auto file = posix::OpenBeneath(root, path);
  if (file.ok() || file.error().system_code() != ENOSYS) return file;
  return posix::OpenBeneathByWalk(root, path);
}

}  // namespace kesto::secure
