/*
 * Finds where valid UTF-8 sequences begin and end. Sanitize and Prefix walk the text by
 * SequenceLength's result and count a 0 as one invalid byte, so each step moves forward.
 */
#include "base/utf8.h"

#include <cstdint>

namespace kesto::utf8 {

size_t SequenceLength(std::string_view text, size_t i, char32_t* rune) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    if (rune != nullptr) *rune = lead;
    return 1;
  }
  size_t length = 0;
  uint32_t cp = 0;
  // The second byte's range: narrower than a plain continuation byte after the leads
  // whose full range would admit overlong forms, surrogates or values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 match no branch: they could only begin overlong forms of values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Has to precede byte(1), which would otherwise read past the end of a truncated sequence.
  if (text.size() - i < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  cp = (cp << 6) | (byte(1) & 0x3Fu);
  for (size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(k) & 0x3Fu);
  }
  // Written only on success; after a return of 0 the caller's value is unchanged.
  if (rune != nullptr) *rune = static_cast<char32_t>(cp);
  return length;
}

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = SequenceLength(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = 0;
  while (end < limit) {
    const size_t n = SequenceLength(text, end);
    const size_t step = n == 0 ? 1 : n;  // an invalid byte stands alone
    // With limit 4, "abc" followed by a two-byte character is cut to "abc", as end 3 plus step 2
    // exceeds 4.
    if (end + step > limit) break;
    end += step;
  }
  return text.substr(0, end);
}

}  // namespace kesto::utf8
