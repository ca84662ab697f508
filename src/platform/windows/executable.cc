#include "platform/executable.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace kesto::platform {

Result<std::string> ExecutablePath() {
  // GetModuleFileNameW cuts a long path to the buffer and says so only by filling it, so
  // the buffer grows until the path fits with room to spare (long paths exceed MAX_PATH).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Error::System(static_cast<int>(GetLastError()), "GetModuleFileNameW", "");
    if (n < buffer.size()) {
      buffer.resize(n);
      return windows::NarrowText(buffer, "GetModuleFileNameW");
    }
    if (buffer.size() >= 32768) return Error::System(ERROR_INSUFFICIENT_BUFFER, "GetModuleFileNameW", "");
    buffer.resize(buffer.size() * 2);
  }
}

std::string InstalledDataDirectory() {
  std::string root = "C:\\ProgramData";
  const DWORD needed = GetEnvironmentVariableW(L"ProgramData", nullptr, 0);
  if (needed > 1) {
    std::wstring value(needed, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"ProgramData", value.data(), needed);
    if (got > 0 && got < needed) {
      value.resize(got);
      auto narrow = windows::NarrowText(value, "read ProgramData");
      if (narrow.ok() && !narrow->empty()) root = *narrow;
    }
  }
  if (root.back() != '\\' && root.back() != '/') root += '\\';
  return root + "Kesto";
}

}  // namespace kesto::platform
