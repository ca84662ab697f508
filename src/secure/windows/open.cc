// Opening files for reading on Windows: never through a reparse point at the end of the
// path, and, for the confined open, by relative opens on directory handles that refuse every
// reparse point and every ".." on the way.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/windows/relative.h"
#include "platform/windows/wide.h"
#include "secure/files.h"

#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace kesto::secure {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;  // 7

Error SystemError(DWORD code, const std::string& path) {
  return Error::System(static_cast<int>(code), "open", path);
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

}  // namespace

Result<platform::File> OpenRead(const std::string& path) {
  auto wide = platform::windows::WidePath(path, "open");
  if (!wide.ok()) return wide.error();
  HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Without backup semantics a directory cannot be opened at all, and the system says only
    // "access denied". Callers act on a directory where a file stood (the scan takes it for
    // a file swapped after its check) and on a refused link, so the entry says which it is.
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(wide->c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        code = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ERROR_CANT_RESOLVE_FILENAME
                                                           : ERROR_DIRECTORY_NOT_SUPPORTED;
      }
    }
    return SystemError(code, path);
  }
  return platform::File(handle, path);
}

Result<OpenedFile> OpenReadWithInfo(const std::string& path) {
  auto file = OpenRead(path);
  if (!file.ok()) return file.error();
  auto info = file->Stat();
  if (!info.ok()) return info.error();
  return OpenedFile{std::move(*file), *info};
}

Result<platform::File> OpenRootRead(const platform::File& root, const std::string& path) {
  if (!root.valid()) return SystemError(ERROR_INVALID_HANDLE, path);
  auto wide = platform::windows::WidePath(path, "open");
  if (!wide.ok()) return wide.error();
  if (wide->empty()) return SystemError(ERROR_FILE_NOT_FOUND, path);
  // An absolute path, a path from the root of a drive, or a drive-relative one ("C:x").
  if (IsSeparator(wide->front()) || wide->find(L':') != std::wstring::npos) {
    return SystemError(ERROR_NOT_SAME_DEVICE, path);
  }

  std::vector<std::wstring> parts;
  std::wstring part;
  for (size_t i = 0; i <= wide->size(); ++i) {
    if (i < wide->size() && !IsSeparator((*wide)[i])) {
      part += (*wide)[i];
      continue;
    }
    if (part == L"..") return SystemError(ERROR_NOT_SAME_DEVICE, path);
    if (!part.empty() && part != L".") parts.push_back(part);
    part.clear();
  }
  if (parts.empty()) parts.emplace_back(L"");  // the root itself
  // A final separator asks for a directory, as it does to the system's own path calls.
  const bool wants_directory = IsSeparator(wide->back());

  HANDLE dir = root.native();
  platform::File current;  // the intermediate directory, closed as the walk moves on
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Each part is opened as itself, never followed: a link, junction or mount point could
    // lead anywhere, and is refused wherever it stands.
    auto opened =
        last ? platform::windows::OpenRelative(dir, parts[i], GENERIC_READ, FILE_OPEN,
                                               wants_directory ? FILE_DIRECTORY_FILE : 0, "open", path)
             : platform::windows::OpenRelative(dir, parts[i], FILE_TRAVERSE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                               FILE_DIRECTORY_FILE, "open", path);
    if (!opened.ok()) return opened.error();
    platform::File next = std::move(*opened);
    if (platform::windows::IsReparsePoint(next.native()))
      return SystemError(ERROR_CANT_RESOLVE_FILENAME, path);
    if (last) return next;
    current = std::move(next);
    dir = current.native();
  }
  return SystemError(ERROR_FILE_NOT_FOUND, path);  // not reached: parts is never empty
}

}  // namespace kesto::secure
