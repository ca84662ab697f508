#include <windows.h>

#include <string>
#include <utility>

#include "platform/windows/wide.h"
#include "scan/internal/list.h"

namespace kesto::scan {

namespace {

// A listed name as UTF-8; an unpaired surrogate becomes U+FFFD, so the entry is still
// reported (and fails to open under that name) instead of vanishing from the walk.
std::string Narrow(const wchar_t* text) {
  Result<std::string> narrow = platform::windows::NarrowText(text, "readdir", platform::windows::Invalid::kReplace);
  return narrow.ok() ? std::move(*narrow) : std::string();
}

// A directory the walk enters: not a symbolic link, junction, mount point or any other
// name-surrogate reparse point, whatever it points to.
bool IsPlainDirectory(const WIN32_FIND_DATAW& data) {
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  return !IsReparseTagNameSurrogate(data.dwReserved0);
}

}  // namespace

std::vector<ListedEntry> ListDirectory(const std::string& dir, Error& error) {
  std::vector<ListedEntry> entries;
  auto wide = platform::windows::WidePath(dir, "open");
  if (!wide.ok()) {
    error = wide.error();
    return entries;
  }
  std::wstring pattern = *wide;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) error = Error::System(static_cast<int>(code), "open", dir);
    return entries;
  }
  for (;;) {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") entries.push_back(ListedEntry{Narrow(data.cFileName), IsPlainDirectory(data), {}});
    if (!FindNextFileW(find, &data)) {
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_FILES) error = Error::System(static_cast<int>(code), "readdir", dir);
      break;
    }
  }
  FindClose(find);
  return entries;
}

}  // namespace kesto::scan
