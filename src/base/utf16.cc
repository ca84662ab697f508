/*
 * Decodes UTF-8 through utf8::SequenceLength and writes each code point as one or two UTF-16
 * units.
 */
#include "base/utf16.h"

#include "base/utf8.h"

namespace kesto::utf16 {

std::u16string FromUtf8(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t rune = byte;
    size_t length = 1;
    if (byte >= 0x80) {
      length = utf8::SequenceLength(text, i, &rune);
      if (length == 0) {
        rune = 0xFFFD;
        length = 1;
      }
    }
    i += length;
    if (rune >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper and lower ten bits give the pair 0xD83D 0xDE00.
      const char32_t offset = rune - 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(rune));
    }
  }
  return units;
}

}  // namespace kesto::utf16
