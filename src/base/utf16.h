#pragma once
// UTF-8 text as UTF-16, the one encoder for every place that needs UTF-16: the Windows API's
// wide strings and PowerShell's -EncodedCommand, which is UTF-16 on every platform that
// builds it. What counts as valid UTF-8 is base/utf8.h's.

#include <string>
#include <string_view>

namespace kesto::utf16 {

// text as UTF-16 code units: characters outside the basic plane become surrogate pairs,
// each byte that starts no valid UTF-8 sequence becomes U+FFFD, and a zero byte a zero
// unit.
std::u16string FromUtf8(std::string_view text);

}  // namespace kesto::utf16
