/*
 * Trims ASCII whitespace from both ends of a string, and converts UTF-8 text to UTF-16 code units.
 */
#include "setup/internal/text.h"

#include "base/utf8.h"

namespace kesto::setup {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  // Empty or all-blank text ends here, so the search from the end below must find a character.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::vector<uint16_t> Utf16Units(std::string_view text) {
  std::vector<uint16_t> units;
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
        // Stepping a single byte keeps the loop advancing and lets decoding resume at the very
        // next byte.
        length = 1;
      }
    }
    i += length;
    if (rune >= 0x10000) {
      // U+1F600 leaves offset 0xF600, giving the pair 0xD83D, 0xDE00.
      const char32_t offset = rune - 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (offset >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(rune));
    }
  }
  return units;
}

}  // namespace kesto::setup
