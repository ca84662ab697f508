#include "platform/file_system.h"

// <aclapi.h> and <sddl.h> need the types <windows.h> declares.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/windows/wide.h"

namespace kesto::platform {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

int LastError() { return static_cast<int>(GetLastError()); }

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

// Works from the top down by recursing to the parent first. An existing directory ends the
// recursion, and an existing file in its place is an error.
Error MakeDirectories(const std::string& path) {
  auto wide = windows::WidePath(path, "mkdir");
  if (!wide.ok()) return wide.error();
  DWORD attributes = Attributes(*wide);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return Error::System(ERROR_DIRECTORY, "mkdir", path);
  }
  // For "C:\a\b" end goes from 6 to 5 and then 4, leaving "C:\a"; the recursion on that ends at
  // "C:", which counts as a root.
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  while (end > 1 && IsSeparator(path[end - 1])) --end;
  // Stop at a root: "\", "C:", "C:\" or the share of a UNC path.
  const bool root = end == 0 || (end == 1 && IsSeparator(path[0])) || (end == 2 && path[1] == ':');
  if (!root) {
    if (Error err = MakeDirectories(path.substr(0, end)); !err.ok()) return err;
  }
  if (!CreateDirectoryW(wide->c_str(), nullptr)) {
    // Taken at once, because the attribute lookup below can replace the last error.
    int code = LastError();
    attributes = Attributes(*wide);
    // Another process may have made the directory since the first lookup, which is as good as
    // success.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return Error();
    return Error::System(code, "mkdir", path);
  }
  return Error();
}

}  // namespace

Error ExistsError(std::string_view op, const std::string& path) {
  return Error::System(ERROR_FILE_EXISTS, op, path);
}

// The code the system's own conversion of such a name gives.
Error ZeroByteError(std::string_view op, const std::string& path) {
  return Error::System(ERROR_INVALID_PARAMETER, op, path);
}

namespace {

// Full control for SYSTEM and the Administrators group, for the directory and everything
// created in it (object and container inherit); P: nothing comes from the parent.
constexpr wchar_t kPrivateAccess[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

}  // namespace

Error MakePrivateDirectory(const std::string& path) {
  if (Error err = MakeDirectories(path); !err.ok()) return err;
  auto wide = windows::WidePath(path, "protect");
  if (!wide.ok()) return wide.error();
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateAccess, SDDL_REVISION_1, &made,
                                                            nullptr)) {
    return Error::System(LastError(), "protect", path);
  }
  const std::unique_ptr<void, LocalFreer> descriptor(made);
  // First the call that, on Windows, also carries the inheritable entries to whatever the
  // directory already holds; then the directory's own list once more with the call that
  // Wine applies as well (Wine's first call writes the parent's entries back; it keeps no
  // access lists on a Unix file system but maps the entries to the mode bits).
  constexpr SECURITY_INFORMATION kWhat = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL access = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &access, &defaulted) || !present) {
    return Error::System(LastError(), "protect", path);
  }
  // Returns the code itself rather than setting the last error.
  const DWORD code =
      SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT, kWhat, nullptr, nullptr, access, nullptr);
  if (code != ERROR_SUCCESS) return Error::System(static_cast<int>(code), "protect", path);
  if (!SetFileSecurityW(wide->c_str(), kWhat, descriptor.get()))
    return Error::System(LastError(), "protect", path);
  return Error();
}

namespace {

struct FindCloser {
  void operator()(HANDLE find) const { FindClose(find); }
};

// A listed entry's kind from its find data: a symbolic link, junction or mount point (a
// reparse point that stands for another name, whose tag the find data carries) is a link,
// whatever it points to.
EntryType TypeOfFound(const WIN32_FIND_DATAW& found) {
  const DWORD attributes = found.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(found.dwReserved0)) {
    return EntryType::kLink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryType::kOther;
  return EntryType::kRegular;
}

}  // namespace

// The find data carries each entry's kind, so a listing makes no call per entry.
Result<std::vector<DirEntry>> FileSystem::List(const std::string& path) {
  auto wide = windows::WidePath(path, "open");
  if (!wide.ok()) return wide.error();
  std::wstring pattern = *wide;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  const HANDLE first = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                        nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Nothing matched at all: a volume's empty root, which has no "." or "..".
    if (code == ERROR_FILE_NOT_FOUND) return entries;
    return Error::System(static_cast<int>(code), "open", path);
  }
  const std::unique_ptr<void, FindCloser> find(first);
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    // As UTF-8; a name without one (an unpaired surrogate) fails the listing.
    auto narrow = windows::NarrowText(name, "read");
    if (!narrow.ok()) return Error::System(narrow.error().system_code(), "read", path);
    entries.push_back(DirEntry{std::move(*narrow), TypeOfFound(found)});
  } while (FindNextFileW(find.get(), &found));
  if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) {
    return Error::System(static_cast<int>(code), "read", path);
  }
  return entries;
}

// Permission bits have no place in Windows directories: a new directory takes the access
// rules of its parent, which inside the state directory are its private ones
// (MakePrivateDirectory).
Error FileSystem::CreateDirectories(const std::string& path, uint32_t) { return MakeDirectories(path); }

Result<File> FileSystem::CreateExclusive(const std::string& path) {
  auto wide = windows::WidePath(path, "open");
  if (!wide.ok()) return wide.error();
  // CREATE_NEW tests for the name and creates the file in one step. With the reparse flag an
  // existing link counts as a taken name and is not followed.
  HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error::System(LastError(), "open", path);
  return File(handle, path);
}

// Only the owner-write bit has an effect: without it the file is made read-only.
Error FileSystem::SetMode(File& file, uint32_t mode) {
  FILE_BASIC_INFO basic{};
  // The current attributes are read first because the later call replaces the whole set; hidden or
  // archive flags would otherwise be lost.
  if (!GetFileInformationByHandleEx(file.native(), FileBasicInfo, &basic, sizeof basic)) {
    return Error::System(LastError(), "chmod", file.name());
  }
  DWORD attributes = basic.FileAttributes;
  // Mode 0600 contains 0200 and clears the read-only attribute; mode 0400 does not and sets it.
  if (mode & 0200) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // Zero would mean "leave unchanged", so a file with no attribute but read-only could not be made
  // writable.
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  basic.FileAttributes = attributes;
  // Zero times leave the file's times as they are.
  basic.CreationTime.QuadPart = 0;
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  if (!SetFileInformationByHandle(file.native(), FileBasicInfo, &basic, sizeof basic)) {
    return Error::System(LastError(), "chmod", file.name());
  }
  return Error();
}

Error FileSystem::Write(File& file, std::string_view data) { return file.WriteAll(data); }

Error FileSystem::Sync(File& file) { return file.Sync(); }

// No head start to be had: FlushFileBuffers is the one flush.
Error FileSystem::StartWriteback(File&) { return Error(); }

Error FileSystem::Close(File& file) { return file.Close(); }

// A file that another program has open, even one that lets others delete it, cannot be
// replaced on Windows as it can on POSIX: the move fails with "access denied" or a sharing
// violation for as long as the handle stays open. The readers of state files (a scan, the
// agent reading its configuration) hold them only for one read, so the move is tried again
// for a while before that error is given; a directory in the way is refused at once.
namespace {

constexpr auto kReplaceRetryFor = std::chrono::seconds(5);
constexpr int kQuickAttempts = 1000;

bool MayBeHeldOpen(DWORD code, const std::wstring& to) {
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
  const DWORD attributes = Attributes(to);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Error FileSystem::Rename(const std::string& from, const std::string& to) {
  auto wide_from = windows::WidePath(from, "rename");
  if (!wide_from.ok()) return wide_from.error();
  auto wide_to = windows::WidePath(to, "rename");
  if (!wide_to.ok()) return wide_to.error();
  const auto deadline = std::chrono::steady_clock::now() + kReplaceRetryFor;
  auto pause = std::chrono::milliseconds(1);
  for (int attempt = 0;
       !MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
       ++attempt) {
    const DWORD code = GetLastError();
    if (!MayBeHeldOpen(code, *wide_to) || std::chrono::steady_clock::now() >= deadline) {
      return Error::System(static_cast<int>(code), "rename", from + " " + to);
    }
    // A reader that reads again at once leaves only short gaps between its handles: the
    // first attempts follow each other closely, later ones wait longer and longer.
    if (attempt < kQuickAttempts) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(4));
    }
  }
  return Error();
}

// Without MOVEFILE_REPLACE_EXISTING the move fails with ERROR_ALREADY_EXISTS when to is
// taken.
Error FileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  auto wide_from = windows::WidePath(from, "rename");
  if (!wide_from.ok()) return wide_from.error();
  auto wide_to = windows::WidePath(to, "rename");
  if (!wide_to.ok()) return wide_to.error();
  if (!MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Error::System(LastError(), "rename", from + " " + to);
  }
  return Error();
}

namespace {

// Marks the open file for deletion when its last handle closes, or takes the mark back.
bool MarkForDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

// Windows has no file without a name: the stand-in is marked for deletion as soon as it
// exists, so the system removes it when the handle closes, also when the process is killed.
Result<File> FileSystem::CreateUnnamed(const std::string& /*dir: the stand-in names it*/,
                                       const std::string& stand_in) {
  auto wide = windows::WidePath(stand_in, "open");
  if (!wide.ok()) return wide.error();
  HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error::System(LastError(), "open", stand_in);
  File file(handle, stand_in);
  if (!MarkForDeletion(file.native(), true)) {
    const int code = LastError();
    file = File();
    static_cast<void>(DeleteFileW(wide->c_str()));
    return Error::System(code, "open", stand_in);
  }
  return file;
}

// The mark is taken back and the stand-in renamed, never over an existing name; a rename
// that fails marks the file again, so that closing it still removes it.
Error FileSystem::LinkUnnamed(File& file, const std::string& path) {
  if (!MarkForDeletion(file.native(), false)) return Error::System(LastError(), "link", path);
  Error err = RenameNoReplace(file.name(), path);
  if (!err.ok()) static_cast<void>(MarkForDeletion(file.native(), true));
  return err;
}

// A file only, as unlink is on POSIX: a directory, even an empty one, stays.
Error FileSystem::Remove(const std::string& path) {
  auto wide = windows::WidePath(path, "remove");
  if (!wide.ok()) return wide.error();
  if (DeleteFileW(wide->c_str())) return Error();
  const int code = LastError();
  // A read-only file refuses deletion on Windows, where unlink on POSIX looks only at the
  // directory: a temporary that was given a mode without owner-write before a later step
  // failed would otherwise stay behind. The attribute is cleared for the deletion, and put
  // back when the deletion still fails.
  const DWORD attributes = Attributes(*wide);
  if (code != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != FILE_ATTRIBUTE_READONLY) {
    return Error::System(code, "remove", path);
  }
  if (!SetFileAttributesW(wide->c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    return Error::System(code, "remove", path);
  }
  if (DeleteFileW(wide->c_str())) return Error();
  const int again = LastError();
  SetFileAttributesW(wide->c_str(), attributes);
  return Error::System(again, "remove", path);
}

// NTFS journals its directory entries; there is no separate flush of a directory.
Error FileSystem::SyncDirectory(const std::string&) { return Error(); }

FileSystem& SystemFileSystem() {
  static FileSystem system;  // stateless
  return system;
}

}  // namespace kesto::platform
