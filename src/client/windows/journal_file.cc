#include "client/journal_file.h"

#include <windows.h>

#include <limits>
#include <string>

#include "client/internal/journal_lines.h"
#include "platform/windows/wide.h"

namespace kesto::client {
namespace {

// True when the open handle is a reparse point (a link, junction or mount point), or when
// that cannot be told: the unknown is refused.
bool IsReparsePoint(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return true;
  return (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the file ends inside a line: its last byte is not a line feed. An append that
// failed part-way (a full disk) leaves such a fragment; the next line then starts on a
// line of its own instead of joining it. A file that cannot be read is taken as whole.
// (The fragment itself cannot be cut off here: truncating needs FILE_WRITE_DATA, which
// would end the atomic appends that FILE_APPEND_DATA alone gives.)
bool EndsInsideLine(HANDLE handle) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size) || size.QuadPart == 0) return false;
  OVERLAPPED at{};
  const ULONGLONG offset = static_cast<ULONGLONG>(size.QuadPart - 1);
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  char last = '\n';
  DWORD got = 0;
  if (!ReadFile(handle, &last, 1, &got, &at)) return false;
  return got == 1 && last != '\n';
}

}  // namespace

Error AppendOnce(const std::string& path, std::string_view data) {
  // An empty name, a zero character or invalid UTF-8 all read as an invalid name here.
  const Result<std::wstring> converted = platform::windows::WidePath(path, "open");
  if (!converted.ok() || converted->empty()) return Error::System(ERROR_INVALID_NAME, "open", path);
  const std::wstring& wide = *converted;
  if (data.size() > (std::numeric_limits<DWORD>::max)()) return Error::Message("write " + path + ": line too long");
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end of file,
  // atomically with respect to other appenders. FILE_FLAG_OPEN_REPARSE_POINT opens a link
  // or junction at path itself instead of its target (a dangling one creates nothing), and
  // it is refused below before anything is written.
  HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error::System(static_cast<int>(GetLastError()), "open", path);
  if (IsReparsePoint(file)) {
    CloseHandle(file);
    return Error::System(ERROR_CANT_RESOLVE_FILENAME, "open", path);
  }

  std::string mended;
  if (EndsInsideLine(file)) data = AfterFragment(data, mended);

  Error failure;
  DWORD written = 0;
  if (!WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
    failure = Error::System(static_cast<int>(GetLastError()), "write", path);
  } else if (written != data.size()) {
    failure = Error::Message("write " + path + ": short write");
  }
  if (!CloseHandle(file) && failure.ok()) failure = Error::System(static_cast<int>(GetLastError()), "close", path);
  return failure;
}

}  // namespace kesto::client
