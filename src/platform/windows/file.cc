/*
 * Implements file access on Win32 handles, together with the conversion of names between UTF-8 and
 * UTF-16. A path passes through WidePath to CreateFileW, and the new handle goes straight into a
 * File, which owns it and closes it. The File operations here refuse an invalid handle first and
 * report failures as the system's error code with a short operation name and the file's name.
 * FileLock keeps a File of its own and holds the lock until it is destroyed.
 */
#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/utf16.h"
#include "base/utf8.h"
#include "platform/file_system.h"
#include "platform/windows/wide.h"

namespace kesto::platform {

namespace windows {

Result<std::wstring> WidePath(std::string_view path, std::string_view op, Invalid invalid) {
  if (path.size() > static_cast<size_t>(INT32_MAX))
    return Error::System(ERROR_FILENAME_EXCED_RANGE, op, path);
  if (invalid == Invalid::kFail) {
    // Callers pass the result on as a C string, where a zero byte would end the name early: "a",
    // zero, "b" would open "a".
    if (HasZeroByte(path)) return Error::System(ERROR_INVALID_PARAMETER, op, path);
    // The system's own conversion refuses the same text with this code.
    if (utf8::Sanitize(path) != path) return Error::System(ERROR_NO_UNICODE_TRANSLATION, op, path);
  }
  // wchar_t is UTF-16 on Windows: the units are the wide string's characters.
  const std::u16string units = utf16::FromUtf8(path);
  return std::wstring(units.begin(), units.end());
}

// Converts in two passes: the first call has no output buffer and returns the byte count, the
// second fills a string of that size. The length is passed explicitly, so the view needs no
// terminating zero and none is counted.
Result<std::string> NarrowText(std::wstring_view text, std::string_view op, Invalid invalid) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return std::string();
  if (text.size() > static_cast<size_t>(INT32_MAX)) return Error::System(ERROR_FILENAME_EXCED_RANGE, op, "");
  // Without the flag an unpaired surrogate becomes U+FFFD instead of failing the call.
  const DWORD flags = invalid == Invalid::kFail ? WC_ERR_INVALID_CHARS : 0;
  const int length = static_cast<int>(text.size());
  const int narrow = WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (narrow <= 0) return Error::System(static_cast<int>(GetLastError()), op, "");
  std::string out(static_cast<size_t>(narrow), '\0');
  if (WideCharToMultiByte(CP_UTF8, flags, text.data(), length, out.data(), narrow, nullptr, nullptr) !=
      narrow) {
    return Error::System(static_cast<int>(GetLastError()), op, "");
  }
  return out;
}

}  // namespace windows

namespace {

constexpr int64_t kUnixEpochIn100ns = 116444736000000000;  // 1601-01-01 to 1970-01-01

Time FromFileTime(const FILETIME& t) {
  // The result is signed, so times before 1970 come out negative.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) -
      kUnixEpochIn100ns;
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  // Division rounds toward zero, but the fraction must not be negative. One tick before 1970 is
  // -1: seconds 0 and rest -1 become seconds -1 and rest 9999999, which is 999999900 nanoseconds.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return Time::FromUnix(seconds, static_cast<int32_t>(rest * 100));
}

Result<FileInfo> InfoFromHandle(HANDLE handle, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data))
    return Error::System(static_cast<int>(GetLastError()), "stat", name);
  FileInfo info;
  info.device = data.dwVolumeSerialNumber;
  // The file index identifies a file only within its volume, so it has to be compared together
  // with device.
  info.inode = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Any reparse point counts, whatever its tag. StatNoFollow opens a link itself and so sees it
  // here; an open that follows the link describes its target.
  info.symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // The type check keeps pipes and consoles from passing as regular files.
  info.regular = !info.directory && !info.symlink && GetFileType(handle) == FILE_TYPE_DISK;
  // Only the read-only attribute maps onto permission bits.
  info.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (info.directory) info.mode |= 0111;
  info.modified = FromFileTime(data.ftLastWriteTime);
  // The change time is only in the basic information; without it the file simply has none.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      basic.ChangeTime.QuadPart != 0) {
    FILETIME changed{};
    changed.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart & 0xFFFFFFFF);
    changed.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(basic.ChangeTime.QuadPart) >> 32);
    info.changed = FromFileTime(changed);
  }
  return info;
}

Result<File> OpenHandle(const std::string& path, DWORD access, DWORD flags) {
  auto wide = windows::WidePath(path, "open");
  if (!wide.ok()) return wide.error();
  // Sharing all three kinds of access lets others read, write, rename or delete the file while
  // this handle is open.
  HANDLE handle = CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error::System(static_cast<int>(GetLastError()), "open", path);
  return File(handle, path);
}

}  // namespace

// The source is left with the invalid handle, so only one of the two objects closes it.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the handle it is about to keep.
  if (this != &other) {
    if (handle_ != kInvalidHandle) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (handle_ != kInvalidHandle) CloseHandle(handle_);
}

// May return fewer bytes than asked for; 0 means the end, or a size of 0.
Result<size_t> File::Read(void* buffer, size_t size) {
  if (handle_ == kInvalidHandle) return Error::System(ERROR_INVALID_HANDLE, "read", name_);
  // ReadFile counts in 32 bits. A size of 4 GiB would be cut to 0 and look like the end of the
  // file; capped, it reads up to 1 GiB.
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  DWORD done = 0;
  if (!ReadFile(handle_, buffer, chunk, &done, nullptr)) {
    DWORD code = GetLastError();
    // A pipe whose writing end has closed reports a broken pipe, which for a reader is an ordinary
    // end.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t{0};  // the end
    return Error::System(static_cast<int>(code), "read", name_);
  }
  return static_cast<size_t>(done);
}

// Reads on until size bytes are there or the file ends, so a short count means the end. With 10
// bytes in the file, offset 4 and size 20, the first read gets 6, the next starts at 10 and finds
// the end, and 6 is returned. The system also moves the handle's own position, so a later Read
// needs a Seek first.
Result<size_t> File::ReadFullAt(void* buffer, size_t size, int64_t offset) {
  if (handle_ == kInvalidHandle) return Error::System(ERROR_INVALID_HANDLE, "read", name_);
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // The offset given with each call: no shared position between threads reading at once.
    OVERLAPPED at{};
    const uint64_t from = static_cast<uint64_t>(offset) + done;
    // The 64-bit offset travels in two halves: 4294967301 becomes OffsetHigh 1 and Offset 5.
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle_, bytes + done, chunk, &got, &at)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return Error::System(static_cast<int>(code), "read", name_);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// A position beyond the end is accepted; a negative one is refused by the system.
Error File::Seek(int64_t offset) {
  if (handle_ == kInvalidHandle) return Error::System(ERROR_INVALID_HANDLE, "seek", name_);
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  if (!SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN)) {
    return Error::System(static_cast<int>(GetLastError()), "seek", name_);
  }
  return Error();
}

// Writes at the current position, in pieces of at most 1 GiB. After an error the pieces before it
// are already in the file.
Error File::WriteAll(std::string_view data) {
  if (handle_ == kInvalidHandle) return Error::System(ERROR_INVALID_HANDLE, "write", name_);
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!WriteFile(handle_, data.data(), chunk, &done, nullptr)) {
      return Error::System(static_cast<int>(GetLastError()), "write", name_);
    }
    // A write that succeeds without taking a byte would otherwise repeat forever.
    if (done == 0) return Error::System(ERROR_WRITE_FAULT, "write", name_);
    data.remove_prefix(done);
  }
  return Error();
}

Error File::Sync() {
  if (handle_ == kInvalidHandle) return Error::System(ERROR_INVALID_HANDLE, "sync", name_);
  // Flushing needs write access, so a File from OpenForRead or OpenDirectory gets an access error
  // here.
  if (!FlushFileBuffers(handle_)) return Error::System(static_cast<int>(GetLastError()), "sync", name_);
  return Error();
}

Result<FileInfo> File::Stat() const {
  if (handle_ == kInvalidHandle) return Error::System(ERROR_INVALID_HANDLE, "stat", name_);
  return InfoFromHandle(handle_, name_);
}

Error File::Close() {
  if (handle_ == kInvalidHandle) return Error::System(ERROR_INVALID_HANDLE, "close", name_);
  // The handle is given up before the call, so even after a failure the destructor does not close
  // it again. A second Close reports an invalid handle.
  HANDLE handle = std::exchange(handle_, kInvalidHandle);
  if (!CloseHandle(handle)) return Error::System(static_cast<int>(GetLastError()), "close", name_);
  return Error();
}

Result<FileInfo> StatNoFollow(const std::string& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT describes a link or junction itself; backup semantics
  // lets a directory be opened at all.
  auto file =
      OpenHandle(path, FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  // OpenHandle names its failures "open"; the code is kept and the operation renamed.
  if (!file.ok()) {
    Error err = file.error();
    return Error::System(err.system_code(), "lstat", path);
  }
  return InfoFromHandle(file->native(), path);
}

Result<File> OpenForRead(const std::string& path) {
  return OpenHandle(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
}

Result<File> OpenDirectory(const std::string& path) {
  auto file = OpenHandle(path, GENERIC_READ | SYNCHRONIZE, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file.ok()) return file.error();
  auto info = file->Stat();
  if (!info.ok()) return info.error();
  // Backup semantics opens ordinary files as well, so the kind is checked on the open handle
  // itself, not by a second look at the path.
  if (!info->directory) return Error::System(ERROR_DIRECTORY, "open", path);
  return file;
}

// Creates the file when it is missing and leaves existing content alone.
Result<FileLock> FileLock::Acquire(const std::string& path, Mode mode, bool wait) {
  auto wide = windows::WidePath(path, "open");
  if (!wide.ok()) return wide.error();
  HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error::System(static_cast<int>(GetLastError()), "open", path);
  // Owned from here on, so a failed lock also closes the handle.
  File file(handle, path);
  DWORD flags = mode == Mode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  // With wait set, LockFileEx blocks until the lock is granted, as the handle was opened for
  // synchronous use.
  if (!wait) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  // One byte at the start stands for the whole file; a range may lie beyond its end.
  OVERLAPPED at{};
  if (!LockFileEx(file.native(), flags, 0, 1, 0, &at)) {
    return Error::System(static_cast<int>(GetLastError()), "lock", path);
  }
  return FileLock(std::move(file));
}

// Unlocked before the handle goes: the system releases the locks of a closed handle only
// in its own time.
FileLock::~FileLock() {
  // A lock whose File has been moved away has nothing to release.
  if (!file_.valid()) return;
  OVERLAPPED at{};
  // The range must match the one locked in Acquire, one byte at offset 0. The member file_ closes
  // its handle after this body has run.
  UnlockFileEx(file_.native(), 0, 1, 0, &at);
}

}  // namespace kesto::platform
