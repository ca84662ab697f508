#pragma once
// Hexadecimal text: lower-case digits of bytes, the form digests and identifiers are
// written in, and the way back from digits in either case.

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kesto {

// The lower-case digit of the low four bits of value, of any integer type (escapes such as
// "\x1b" and "\u001b" are written with it).
template <std::integral Int>
constexpr char HexDigit(Int value) {
  return "0123456789abcdef"[value & 0x0f];
}

// The value of a hexadecimal digit in either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits per byte.
inline std::string HexLower(std::span<const unsigned char> bytes) {
  std::string text(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = HexDigit(bytes[i] >> 4);
    text[2 * i + 1] = HexDigit(bytes[i]);
  }
  return text;
}

inline std::string HexLower(std::string_view bytes) {
  return HexLower(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The bytes that text writes two digits each, in either case; nullopt for an odd number
// of characters or any character that is not a hexadecimal digit.
inline std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigitValue(text[2 * i]);
    const int low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

// True when text is exactly 64 hexadecimal digits in either case: the written form of a
// SHA-256 digest as others may send it.
inline bool IsDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

// As IsDigestText, in lower case only: a digest or random identifier as this agent writes it.
inline bool IsLowerDigestText(std::string_view text) {
  return IsDigestText(text) && text.find_first_of("ABCDEF") == std::string_view::npos;
}

}  // namespace kesto
