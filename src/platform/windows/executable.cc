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

}  // namespace kesto::platform
