#pragma once
// The little Unicode case knowledge that the block policy needs (UTF-8 itself is
// base/utf8.h).

#include <cstddef>
#include <string_view>

namespace kesto::network {

// True when lower-casing changes the code point (it has a simple lower-case mapping other
// than itself): upper-case and title-case letters, ASCII or not.
bool LowerCaseChanges(char32_t rune);

}  // namespace kesto::network
