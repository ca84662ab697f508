#pragma once
// The little UTF-8 and Unicode case knowledge that the block policy needs.

#include <cstddef>
#include <string_view>

namespace kesto::network {

// The length (2 to 4) of the valid UTF-8 sequence of a non-ASCII code point that starts
// at text[i], with its code point in *rune; 0 when the bytes there are not one (an
// overlong form, a surrogate, a value above U+10FFFF, a stray or truncated byte).
size_t ValidUtf8SequenceLength(std::string_view text, size_t i, char32_t* rune = nullptr);

// True when lower-casing changes the code point (it has a simple lower-case mapping other
// than itself): upper-case and title-case letters, ASCII or not.
bool LowerCaseChanges(char32_t rune);

}  // namespace kesto::network
