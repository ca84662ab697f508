// Directory-relative operations with the *at system calls on an open directory descriptor.

#include "quarantine/internal/directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_system.h"
#include "platform/path.h"
#include "secure/files.h"

namespace kesto::quarantine {

namespace {

// A single entry name: no separator, not "." or "..". Everything the vault passes is of its
// own making, so anything else is a caller's mistake; refusing it keeps the promise that
// no step leaves the directory.
bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !platform::HasZeroByte(name);
}

}  // namespace

Result<Directory> Directory::Open(const std::string& path) {
  auto handle = platform::OpenDirectory(path);
  if (!handle.ok()) return handle.error();
  return Directory(std::move(*handle));
}

std::string Directory::Join(const std::string& name) const { return platform::JoinPath(path(), name); }

Result<Directory> Directory::OpenChild(const std::string& name) const {
  if (!IsEntryName(name)) return Error::System(EINVAL, "open", Join(name));
  for (;;) {
    int fd =
        ::openat(handle_.native(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return Directory(platform::File(fd, Join(name)));
    if (errno != EINTR) return Error::System(errno, "open", Join(name));
  }
}

Error Directory::MakeDirectory(const std::string& name, uint32_t mode) const {
  if (!IsEntryName(name)) return Error::System(EINVAL, "mkdir", Join(name));
  if (::mkdirat(handle_.native(), name.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Error::System(errno, "mkdir", Join(name));
  }
  return Error();
}

Error Directory::Move(const std::string& name, const Directory& to, const std::string& to_name) const {
  const std::string subject = Join(name) + " " + to.Join(to_name);
  if (!IsEntryName(name) || !IsEntryName(to_name)) return Error::System(EINVAL, "rename", subject);
  if (::renameat(handle_.native(), name.c_str(), to.handle_.native(), to_name.c_str()) != 0) {
    return Error::System(errno, "rename", subject);
  }
  return Error();
}

Error Directory::Link(const std::string& name, const Directory& to, const std::string& to_name) const {
  const std::string subject = Join(name) + " " + to.Join(to_name);
  if (!IsEntryName(name) || !IsEntryName(to_name)) return Error::System(EINVAL, "link", subject);
  // No AT_SYMLINK_FOLLOW: a link is made to the entry itself, whatever it is.
  if (::linkat(handle_.native(), name.c_str(), to.handle_.native(), to_name.c_str(), 0) != 0) {
    return Error::System(errno, "link", subject);
  }
  return Error();
}

Result<platform::File> Directory::CreateNew(const std::string& name) const {
  if (!IsEntryName(name)) return Error::System(EINVAL, "open", Join(name));
  for (;;) {
    int fd = ::openat(handle_.native(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return platform::File(fd, Join(name));
    if (errno != EINTR) return Error::System(errno, "open", Join(name));
  }
}

Error Directory::RemoveFile(const std::string& name) const {
  if (!IsEntryName(name)) return Error::System(EINVAL, "remove", Join(name));
  if (::unlinkat(handle_.native(), name.c_str(), 0) != 0) return Error::System(errno, "remove", Join(name));
  return Error();
}

Error Directory::RemoveEmptyDirectory(const std::string& name) const {
  if (!IsEntryName(name)) return Error::System(EINVAL, "remove", Join(name));
  if (::unlinkat(handle_.native(), name.c_str(), AT_REMOVEDIR) != 0) {
    return Error::System(errno, "remove", Join(name));
  }
  return Error();
}

Result<platform::File> Directory::OpenRead(const std::string& name) const {
  if (!IsEntryName(name)) return Error::System(EINVAL, "open", Join(name));
  auto file = secure::OpenRootRead(handle_, name);
  // The confined open names only the entry; the full path tells the reader where it is.
  if (!file.ok() && file.error().system_code() != 0) {
    return Error::System(file.error().system_code(), "open", Join(name));
  }
  return file;
}

}  // namespace kesto::quarantine
