#pragma once
// The operating-system boundary for files: an owned descriptor (closed on every path out),
// metadata with the identity that "same file" means (device plus inode), and directory
// handles for directory-relative operations. POSIX sources in posix/, Windows in windows/.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/time.h"

namespace kesto::platform {

#if defined(_WIN32)
using NativeHandle = void*;  // HANDLE
// INVALID_HANDLE_VALUE; a cast from an integer cannot be constexpr.
inline const NativeHandle kInvalidHandle = reinterpret_cast<NativeHandle>(static_cast<intptr_t>(-1));
#else
using NativeHandle = int;  // file descriptor
inline constexpr NativeHandle kInvalidHandle = -1;
#endif

struct FileInfo {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool regular = false;
  bool directory = false;
  bool symlink = false;  // a symbolic link or other reparse point, not followed
  uint32_t mode = 0;     // permission bits
  Time modified;
  // The last change of the file's content or metadata (POSIX ctime, Windows ChangeTime).
  // Unlike the modification time, no call lets a program set it back: what a verdict kept
  // between scans is keyed on. Zero where the system did not say.
  Time changed;

  // The same file: equal device and inode.
  bool SameFile(const FileInfo& other) const { return device == other.device && inode == other.inode; }
};

// An open file or directory. Move-only; closes its handle when destroyed.
class File {
 public:
  File() = default;
  File(NativeHandle handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool valid() const { return handle_ != kInvalidHandle; }
  NativeHandle native() const { return handle_; }
  // The path it was opened with, used in error texts.
  const std::string& name() const { return name_; }

  // Reads up to size bytes; 0 at the end of the file. Retries interrupted reads.
  Result<size_t> Read(void* buffer, size_t size);
  // Reads until size bytes or the end; returns how many were read.
  Result<size_t> ReadFull(void* buffer, size_t size);
  // Moves the position of the next Read to offset bytes from the start.
  Error Seek(int64_t offset);
  // Reads until size bytes or the end from offset bytes from the start, wherever the
  // position is; returns how many were read. Several threads may read one file at once.
  Result<size_t> ReadFullAt(void* buffer, size_t size, int64_t offset);
  Error WriteAll(std::string_view data);
  Error Sync();
  Result<FileInfo> Stat() const;
  // Closes now, reporting the close error; the destructor closes silently.
  Error Close();

 private:
  NativeHandle handle_ = kInvalidHandle;
  std::string name_;
};

// Metadata of path itself: a symbolic link is described, not followed.
Result<FileInfo> StatNoFollow(const std::string& path);

// Opens an existing file for reading, following links, without blocking on a FIFO.
Result<File> OpenForRead(const std::string& path);

// Opens an existing directory for directory-relative operations.
Result<File> OpenDirectory(const std::string& path);

// An advisory lock on a lock file, shared or exclusive, held for as long as the object
// lives. The system lets go of it when the holder ends, however it ends, so a killed
// process never leaves it taken: what a lock tells is that its holder is running now.
// Two locks conflict even when they are taken in the same process (each Acquire opens
// the file anew). Move-only; one object belongs to one thread.
class FileLock {
 public:
  enum class Mode { kShared, kExclusive };

  // Opens path, creating it (mode 0600, never through a link) when missing, and takes the
  // lock: waiting for a conflicting holder to let go, or with wait false failing at once
  // with an ErrorKind::kWouldBlock error.
  static Result<FileLock> Acquire(const std::string& path, Mode mode, bool wait);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace kesto::platform
