#pragma once
// UTF-8 as this system reads it: which bytes form a valid sequence (no overlong form, no
// surrogate, nothing above U+10FFFF), what replaces a byte that forms none, and where
// text may be cut without splitting a character. Every component that decodes, cleans
// or cuts UTF-8 text asks here, so they never disagree about what is valid.

#include <cstddef>
#include <string>
#include <string_view>

namespace kesto::utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length (1 to 4) of the valid UTF-8 sequence that starts at text[i], with its code
// point in *rune when rune is given; 0 when the bytes there form none (an overlong form,
// a surrogate, a value above U+10FFFF, a stray continuation byte or a truncated
// sequence). REQUIRES: i < text.size().
size_t SequenceLength(std::string_view text, size_t i, char32_t* rune = nullptr);

// text with every byte that starts no valid sequence replaced by U+FFFD, one replacement
// per byte: what the JSON reader and writer make of such bytes, so that text cleaned
// here is as long as it will be once written and read back.
std::string Sanitize(std::string_view text);

// The longest prefix of text that is at most limit bytes and does not end inside a valid
// sequence: a character that would be cut in two is left out whole.
std::string_view Prefix(std::string_view text, size_t limit);

}  // namespace kesto::utf8
