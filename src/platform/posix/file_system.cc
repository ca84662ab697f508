#include "platform/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesto::platform {

Error ExistsError(std::string_view op, const std::string& path) { return Error::System(EEXIST, op, path); }

Error ZeroByteError(std::string_view op, const std::string& path) { return Error::System(EINVAL, op, path); }

namespace {

// Recurses to the parent before making path, so "a/b/c" creates "a", then "a/b", then itself.
// Directories made before a failure stay in place.
Error MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::System(ENOTDIR, "mkdir", path);
  }
  // The parent first: everything up to the last separator, without trailing separators.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // trailing separators
  while (end > 0 && path[end - 1] != '/') --end;  // the last component
  while (end > 1 && path[end - 1] == '/') --end;  // the separators before it
  // For "/a/b//" end moves from 6 to 4, 3 and then 2, which leaves "/a". A single relative name
  // gives 0 and "/a" gives 1 at the root; neither has a parent to make.
  if (end > 0 && !(end == 1 && path[0] == '/')) {
    if (Error err = MakeDirectories(path.substr(0, end), mode); !err.ok()) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the lstat below can overwrite errno.
    int code = errno;
    // Someone else may have created it meanwhile ("a/b/.." also lands here); a directory is fine.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::System(code, "mkdir", path);
  }
  return Error();
}

}  // namespace

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { static_cast<void>(::closedir(dir)); }
};

// The kind the directory itself records for an entry; DT_UNKNOWN (a file system that
// keeps no kind in its directories) is told apart by nullopt.
std::optional<EntryType> TypeOfDirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryType::kRegular;
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_LNK:
      return EntryType::kLink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryType::kOther;
  }
}

EntryType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kLink;
  return EntryType::kOther;
}

}  // namespace

// Each entry's kind comes from the directory's own records, so that a listing costs the
// reads of the directory and no call per entry (the event spool is counted before every
// event it takes); only where the file system does not record the kind is the entry
// itself looked at, without following a link.
Result<std::vector<DirEntry>> FileSystem::List(const std::string& path) {
  if (HasZeroByte(path)) return Error::System(EINVAL, "open", path);
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (dir == nullptr) return Error::System(errno, "open", path);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Error::System(errno, "read", path);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::optional<EntryType> type = TypeOfDirent(entry->d_type);
    if (!type) {
      struct stat st {};
      // An entry gone meanwhile, or one that cannot be looked at, is still listed.
      type = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                 ? TypeOfMode(st.st_mode)
                 : EntryType::kOther;
    }
    entries.push_back(DirEntry{std::string(name), *type});
  }
  return entries;
}

Error FileSystem::CreateDirectories(const std::string& path, uint32_t mode) {
  if (HasZeroByte(path)) return Error::System(EINVAL, "mkdir", path);
  return MakeDirectories(path, static_cast<mode_t>(mode & 07777));
}

Error MakePrivateDirectory(const std::string& path) {
  return SystemFileSystem().CreateDirectories(path, 0700);
}

Result<File> FileSystem::CreateExclusive(const std::string& path) {
  if (HasZeroByte(path)) return Error::System(EINVAL, "open", path);
  for (;;) {
    // O_CREAT with O_EXCL makes the existence test and the creation one step, so of two callers
    // racing for a name just one gets the file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return Error::System(errno, "open", path);
  }
}

Error FileSystem::SetMode(File& file, uint32_t mode) {
  // Unlike the mode given to open or mkdir, these bits are not reduced by the umask.
  if (::fchmod(file.native(), static_cast<mode_t>(mode & 07777)) != 0)
    return Error::System(errno, "chmod", file.name());
  return Error();
}

Error FileSystem::Write(File& file, std::string_view data) { return file.WriteAll(data); }

Error FileSystem::Sync(File& file) { return file.Sync(); }

Error FileSystem::StartWriteback(File& file) {
#if defined(SYNC_FILE_RANGE_WRITE)
  if (::sync_file_range(file.native(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
    return Error::System(errno, "sync", file.name());
#else
  static_cast<void>(file);
#endif
  return Error();
}

Error FileSystem::Close(File& file) { return file.Close(); }

Error FileSystem::Rename(const std::string& from, const std::string& to) {
  if (HasZeroByte(from) || HasZeroByte(to)) return Error::System(EINVAL, "rename", from + " " + to);
  // Both names must be on the same file system; otherwise rename fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::System(errno, "rename", from + " " + to);
  return Error();
}

Error FileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  const std::string subject = from + " " + to;
  if (HasZeroByte(from) || HasZeroByte(to)) return Error::System(EINVAL, "rename", subject);
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Error();
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Error::System(errno, "rename", subject);
#endif
  // No rename that refuses to replace here: a link refuses the same way, and once it
  // stands the old name is only a second name of the same file.
  if (::link(from.c_str(), to.c_str()) != 0) return Error::System(errno, "rename", subject);
  static_cast<void>(::unlink(from.c_str()));
  return Error();
}

Error FileSystem::Remove(const std::string& path) {
  if (HasZeroByte(path)) return Error::System(EINVAL, "remove", path);
  // unlink removes a symbolic link itself, not its target, and does not remove directories.
  if (::unlink(path.c_str()) != 0) return Error::System(errno, "remove", path);
  return Error();
}

// fsync on the directory makes a rename or removal inside it durable. If Sync fails, the File's
// destructor closes the descriptor.
Error FileSystem::SyncDirectory(const std::string& path) {
  auto dir = OpenDirectory(path);
  if (!dir.ok()) return dir.error();
  if (Error err = dir->Sync(); !err.ok()) return err;
  return dir->Close();
}

Result<File> FileSystem::CreateUnnamed(const std::string& dir, const std::string& stand_in) {
  if (HasZeroByte(dir)) return Error::System(EINVAL, "open", dir);
#if defined(O_TMPFILE)
  for (;;) {
    // Without O_EXCL: that would forbid giving the file a name later.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return File(fd, stand_in);
    if (errno != EINTR) return Error::System(errno, "open", dir);
  }
#else
  static_cast<void>(stand_in);
  return Error::System(EOPNOTSUPP, "open", dir);
#endif
}

Error FileSystem::LinkUnnamed(File& file, const std::string& path) {
  if (HasZeroByte(path)) return Error::System(EINVAL, "link", path);
  // The descriptor's entry in /proc names the file for any process that owns it; the
  // direct form (AT_EMPTY_PATH) needs a privilege the agent may not have, and is the way
  // only where /proc is not mounted.
  const std::string self = "/proc/self/fd/" + std::to_string(file.native());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return Error();
  int code = errno;
#if defined(AT_EMPTY_PATH)
  if (code == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (::linkat(file.native(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return Error();
    code = errno;
  }
#endif
  return Error::System(code, "link", path);
}

FileSystem& SystemFileSystem() {
  static FileSystem system;  // stateless
  return system;
}

}  // namespace kesto::platform
