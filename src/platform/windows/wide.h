#pragma once
// UTF-8 text to the UTF-16 that the Windows API takes, and UTF-16 text it hands back to
// UTF-8: the one pair of conversions for every Windows source. The encoding itself is
// base/utf16.h's, which the portable code that needs UTF-16 uses too.

#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto::platform::windows {

// What a conversion does with text that is not valid UTF-8 (or UTF-16): kFail refuses it;
// kReplace writes U+FFFD in place of each invalid sequence and lets zero characters pass,
// for text that is only passed on or shown (an argument, an environment value, a listed
// name) where a lossy form beats none.
enum class Invalid { kFail, kReplace };

// The UTF-16 form of path. With kFail, a zero character or invalid UTF-8 fails with the
// system's conversion error (ERROR_INVALID_PARAMETER / ERROR_NO_UNICODE_TRANSLATION),
// reported for op; text longer than the API can count fails either way.
Result<std::wstring> WidePath(std::string_view path, std::string_view op, Invalid invalid = Invalid::kFail);

// The UTF-8 form of text from the Windows API. With kFail, unpaired surrogates fail with
// the system's conversion error, reported for op.
Result<std::string> NarrowText(std::wstring_view text, std::string_view op, Invalid invalid = Invalid::kFail);

}  // namespace kesto::platform::windows
