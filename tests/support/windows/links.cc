/*
 * Creates the two kinds of Windows link and reports whether the result really is one. MakeJunction
 * turns a new empty directory into a mount point by writing the reparse data itself, while
 * MakeSymbolicLink calls the system function and then checks the attributes. Both try to remove
 * what they created when a later step fails.
 */
#include "support/windows/links.h"

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <vector>

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace kesto::testing {

bool MakeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Backup semantics are required to open a directory at all, and the reparse flag opens the
  // directory itself rather than anything it points to.
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(link.c_str());
    return false;
  }
  const std::wstring substitute = L"\\??\\" + target;
  // REPARSE_DATA_BUFFER's mount-point form: tag, length, reserved, then four offsets and
  // lengths, then the substitute and print names, each ending in a NUL.
  std::vector<unsigned char> buffer(8 + 8 + (substitute.size() + 1 + target.size() + 1) * sizeof(wchar_t));
  auto put16 = [&](size_t at, size_t value) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(buffer.data() + at, &v, 2);
  };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // Lengths are in bytes and leave out the closing NULs; the data length leaves out the 8-byte
  // header. For C:\t the buffer is 8 + 8 + (9 + 5) * 2 = 44 bytes, so this is 36, the substitute
  // name is 16 bytes at 0, and the print name is 8 bytes at 18.
  put16(4, buffer.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, target.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), target.c_str(),
              (target.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  // Saved at once, because CloseHandle and RemoveDirectoryW may overwrite it; it is put back for
  // the caller on failure.
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (!ok) {
    RemoveDirectoryW(link.c_str());  // an ordinary directory would be no junction
    SetLastError(code);
  }
  return ok != FALSE;
}

bool MakeSymbolicLink(const std::wstring& link, const std::wstring& target, bool directory) {
  // The unprivileged flag lets an account without the symbolic link privilege make one when
  // developer mode is on.
  const DWORD flags =
      (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
  // A link that reads as something else (a copy, an ordinary file) would prove nothing.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // A directory link has to go through RemoveDirectoryW, as DeleteFileW refuses directories;
    // only the link goes, not its target.
    if (directory) {
      RemoveDirectoryW(link.c_str());
    } else {
      DeleteFileW(link.c_str());
    }
    return false;
  }
  return true;
}

}  // namespace kesto::testing
