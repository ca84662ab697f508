/*
 * Opens names through NtCreateFile with a directory handle as the root, and tells whether an open
 * handle is a reparse point. Since a link at the final name is opened as itself, its handle can
 * then go to IsReparsePoint.
 */
#include "platform/windows/relative.h"

namespace kesto::platform::windows {

Result<File> OpenRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition,
                          ULONG options, std::string_view op, const std::string& subject) {
  // The name's length in bytes must fit the counted string's 16 bits.
  if (name.size() * sizeof(wchar_t) > 0xfffe) return Error::System(ERROR_FILENAME_EXCED_RANGE, op, subject);
  UNICODE_STRING text;
  // The string borrows the caller's characters, which must outlive the call; being counted, it
  // needs no terminator.
  text.Buffer = const_cast<PWSTR>(name.data());
  // At the limit, 32767 two-byte characters give 65534, which still fits.
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = dir;
  attributes.ObjectName = &text;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK status{};
  HANDLE handle = nullptr;
  constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Synchronous I/O requires SYNCHRONIZE access, so it is added to whatever the caller asks for.
  const NTSTATUS result = NtCreateFile(
      &handle, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (result < 0) return Error::System(static_cast<int>(RtlNtStatusToDosError(result)), op, subject);
  return File(handle, subject);
}

bool IsReparsePoint(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return true;
  return (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace kesto::platform::windows
