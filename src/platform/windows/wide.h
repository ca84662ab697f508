#pragma once
// UTF-8 paths to the UTF-16 that the Windows file API takes, and UTF-16 text it hands back
// to UTF-8.

#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto::platform::windows {

// The UTF-16 form of path. A zero character or invalid UTF-8 fails with the system's
// conversion error (ERROR_INVALID_PARAMETER / ERROR_NO_UNICODE_TRANSLATION), reported for op.
Result<std::wstring> WidePath(std::string_view path, std::string_view op);

// The UTF-8 form of text from the Windows API; unpaired surrogates fail with the system's
// conversion error, reported for op.
Result<std::string> NarrowText(std::wstring_view text, std::string_view op);

}  // namespace kesto::platform::windows
