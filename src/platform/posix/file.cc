#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/file_system.h"
#include "platform/posix/stat_info.h"

namespace kesto::platform {

namespace posix {

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo info;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.modified =
      Time::FromUnix(static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec));
  info.changed =
      Time::FromUnix(static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int32_t>(st.st_ctim.tv_nsec));
  return info;
}

}  // namespace posix

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (handle_ != kInvalidHandle) ::close(handle_);
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  // An error from close is lost here; a writer that must learn of it calls Close first.
  if (handle_ != kInvalidHandle) ::close(handle_);
}

Result<size_t> File::Read(void* buffer, size_t size) {
  if (handle_ == kInvalidHandle) return Error::System(EBADF, "read", name_);
  for (;;) {
    ssize_t n = ::read(handle_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::System(errno, "read", name_);
  }
}

Result<size_t> File::ReadFullAt(void* buffer, size_t size, int64_t offset) {
  if (handle_ == kInvalidHandle) return Error::System(EBADF, "read", name_);
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(handle_, bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System(errno, "read", name_);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Error File::Seek(int64_t offset) {
  if (handle_ == kInvalidHandle) return Error::System(EBADF, "seek", name_);
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return Error::System(errno, "seek", name_);
  return Error();
}

Error File::WriteAll(std::string_view data) {
  if (handle_ == kInvalidHandle) return Error::System(EBADF, "write", name_);
  // write may accept only part of the data: if it takes 4 of 10 bytes, the next pass starts at
  // byte 4 with 6 left. An error can therefore leave a prefix in the file.
  while (!data.empty()) {
    ssize_t n = ::write(handle_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System(errno, "write", name_);
    }
    if (n == 0) return Error::System(EIO, "write", name_);  // no progress: never spin
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error File::Sync() {
  if (handle_ == kInvalidHandle) return Error::System(EBADF, "sync", name_);
  for (;;) {
    if (::fsync(handle_) == 0) return Error();
    if (errno != EINTR) return Error::System(errno, "sync", name_);
  }
}

Result<FileInfo> File::Stat() const {
  if (handle_ == kInvalidHandle) return Error::System(EBADF, "stat", name_);
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return Error::System(errno, "stat", name_);
  return posix::InfoFromStat(st);
}

Error File::Close() {
  if (handle_ == kInvalidHandle) return Error::System(EBADF, "close", name_);
  int fd = std::exchange(handle_, kInvalidHandle);
  // The descriptor is released even when close reports an error (EINTR included), so it
  // is never closed twice.
  if (::close(fd) != 0 && errno != EINTR) return Error::System(errno, "close", name_);
  return Error();
}

Result<FileInfo> StatNoFollow(const std::string& path) {
  // c_str() would end at the zero byte and name a different file.
  if (HasZeroByte(path)) return Error::System(EINVAL, "lstat", path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::System(errno, "lstat", path);
  return posix::InfoFromStat(st);
}

Result<File> OpenForRead(const std::string& path) {
  if (HasZeroByte(path)) return Error::System(EINVAL, "open", path);
  for (;;) {
    // O_NONBLOCK keeps open from waiting for a writer when path is a FIFO, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return Error::System(errno, "open", path);
  }
}

Result<File> OpenDirectory(const std::string& path) {
  if (HasZeroByte(path)) return Error::System(EINVAL, "open", path);
  for (;;) {
    // O_DIRECTORY makes the kernel refuse anything but a directory, so no separate check follows.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return Error::System(errno, "open", path);
  }
}

Result<FileLock> FileLock::Acquire(const std::string& path, Mode mode, bool wait) {
  if (HasZeroByte(path)) return Error::System(EINVAL, "open", path);
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) break;
    if (errno != EINTR) return Error::System(errno, "open", path);
  }
  File file(fd, path);
  // flock, not fcntl locks: those belong to the process, so a second lock taken in the
  // same process would not conflict and closing any descriptor of the file would drop it.
  const int operation = (mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(file.native(), operation) == 0) return FileLock(std::move(file));
    if (errno != EINTR) return Error::System(errno, "lock", path);
  }
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() = default;

}  // namespace kesto::platform
