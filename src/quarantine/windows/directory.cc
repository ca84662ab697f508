// Directory-relative operations on Windows: every entry is opened relative to the directory
// handle with NtCreateFile, never through a reparse point, and renamed, linked or deleted
// through the handle of that entry.

#include "quarantine/internal/directory.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/windows/relative.h"
#include "platform/windows/wide.h"
#include "secure/files.h"

namespace kesto::quarantine {

namespace {

constexpr int kFileRenameInformation = 10;  // FILE_INFORMATION_CLASS
constexpr int kFileLinkInformation = 11;

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION, which share this layout, with room for
// the name.
struct LinkInformation {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG file_name_length;
  WCHAR file_name[1];
};

// Gives the entry open as file the name target in the directory open as directory, by a
// rename or a hard link (information_class), never replacing a name that is there: one that
// reappeared meanwhile belongs to someone else.
Error NameEntryIn(HANDLE file, HANDLE directory, const std::wstring& target, int information_class,
                  std::string_view op, const std::string& subject) {
  std::vector<unsigned char> buffer(sizeof(LinkInformation) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<LinkInformation*>(buffer.data());
  info->replace_if_exists = FALSE;
  info->root_directory = directory;
  info->file_name_length = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::memcpy(info->file_name, target.c_str(), info->file_name_length);
  IO_STATUS_BLOCK status{};
  const NTSTATUS result = NtSetInformationFile(file, &status, info, static_cast<ULONG>(buffer.size()),
                                               static_cast<FILE_INFORMATION_CLASS>(information_class));
  if (result < 0) return Error::System(static_cast<int>(RtlNtStatusToDosError(result)), op, subject);
  return Error();
}

// Accepts one path component only. A separator would reach below the directory, and a colon would
// name a drive or an alternate stream, so "a\b" and "a:b" are both refused.
bool IsEntryName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/:") == std::wstring::npos;
}

// The check runs on the converted text because that is what NtCreateFile receives. A conversion
// failure is returned as it is, a refused name as ERROR_INVALID_NAME.
Result<std::wstring> EntryName(const std::string& name, std::string_view op, const std::string& subject) {
  auto wide = platform::windows::WidePath(name, op);
  if (!wide.ok()) return wide.error();
  if (!IsEntryName(*wide)) return Error::System(ERROR_INVALID_NAME, op, subject);
  return std::move(*wide);
}

using platform::windows::IsReparsePoint;

Error Delete(HANDLE dir, const std::string& name, ULONG options, const std::string& subject) {
  auto wide = EntryName(name, "remove", subject);
  if (!wide.ok()) return wide.error();
  auto entry = platform::windows::OpenRelative(dir, *wide, DELETE, FILE_OPEN, options, "remove", subject);
  if (!entry.ok()) return entry.error();
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(entry->native(), FileDispositionInfo, &disposition, sizeof disposition)) {
    return Error::System(static_cast<int>(GetLastError()), "remove", subject);
  }
  return Error();
}

}  // namespace

// The path is resolved just once, here; later operations start from the handle.
Result<Directory> Directory::Open(const std::string& path) {
  auto handle = platform::OpenDirectory(path);
  if (!handle.ok()) return handle.error();
  return Directory(std::move(*handle));
}

std::string Directory::Join(const std::string& name) const { return platform::JoinPath(path(), name); }

Result<Directory> Directory::OpenChild(const std::string& name) const {
  auto wide = EntryName(name, "open", Join(name));
  if (!wide.ok()) return wide.error();
  auto child = platform::windows::OpenRelative(handle_.native(), *wide,
                                               FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                               FILE_OPEN, FILE_DIRECTORY_FILE, "open", Join(name));
  if (!child.ok()) return child.error();
  if (IsReparsePoint(child->native())) return Error::System(ERROR_CANT_RESOLVE_FILENAME, "open", Join(name));
  return Directory(std::move(*child));
}

Error Directory::MakeDirectory(const std::string& name,
                               uint32_t /*mode: the new directory inherits its ACL*/) const {
  auto wide = EntryName(name, "mkdir", Join(name));
  if (!wide.ok()) return wide.error();
  auto made = platform::windows::OpenRelative(handle_.native(), *wide, FILE_LIST_DIRECTORY, FILE_CREATE,
                                              FILE_DIRECTORY_FILE, "mkdir", Join(name));
  return made.ok() ? Error() : made.error();
}

Error Directory::Move(const std::string& name, const Directory& to, const std::string& to_name) const {
  const std::string subject = Join(name) + " " + to.Join(to_name);
  auto from = EntryName(name, "rename", subject);
  if (!from.ok()) return from.error();
  auto target = EntryName(to_name, "rename", subject);
  if (!target.ok()) return target.error();
  auto entry = platform::windows::OpenRelative(handle_.native(), *from, DELETE | FILE_READ_ATTRIBUTES,
                                               FILE_OPEN, 0, "rename", subject);
  if (!entry.ok()) return entry.error();
  // The system call itself: SetFileInformationByHandle may take the new name for a path of
  // its own (relative to the working directory) instead of an entry of the target
  // directory's handle, and the move then fails or lands elsewhere.
  return NameEntryIn(entry->native(), to.handle_.native(), *target, kFileRenameInformation, "rename",
                     subject);
}

Error Directory::Link(const std::string& name, const Directory& to, const std::string& to_name) const {
  const std::string subject = Join(name) + " " + to.Join(to_name);
  auto from = EntryName(name, "link", subject);
  if (!from.ok()) return from.error();
  auto target = EntryName(to_name, "link", subject);
  if (!target.ok()) return target.error();
  auto entry = platform::windows::OpenRelative(handle_.native(), *from, FILE_READ_ATTRIBUTES, FILE_OPEN,
                                               FILE_NON_DIRECTORY_FILE, "link", subject);
  if (!entry.ok()) return entry.error();
  return NameEntryIn(entry->native(), to.handle_.native(), *target, kFileLinkInformation, "link", subject);
}

Result<platform::File> Directory::CreateNew(const std::string& name) const {
  auto wide = EntryName(name, "open", Join(name));
  if (!wide.ok()) return wide.error();
  return platform::windows::OpenRelative(handle_.native(), *wide, GENERIC_WRITE, FILE_CREATE,
                                         FILE_NON_DIRECTORY_FILE, "open", Join(name));
}

Error Directory::RemoveFile(const std::string& name) const {
  return Delete(handle_.native(), name, FILE_NON_DIRECTORY_FILE, Join(name));
}

Error Directory::RemoveEmptyDirectory(const std::string& name) const {
  return Delete(handle_.native(), name, FILE_DIRECTORY_FILE, Join(name));
}

Result<platform::File> Directory::OpenRead(const std::string& name) const {
  auto file = secure::OpenRootRead(handle_, name);
  // Only errors with a system code are reworded to carry the full path; others pass through
  // unchanged, so callers can still recognise them.
  if (!file.ok() && file.error().system_code() != 0) {
    return Error::System(file.error().system_code(), "open", Join(name));
  }
  return file;
}

}  // namespace kesto::quarantine
