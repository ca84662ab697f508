#pragma once
// Lower-case hexadecimal text of bytes, the form digests and identifiers are written in.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kesto {

inline std::string HexLower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

inline std::string HexLower(std::string_view bytes) {
  return HexLower(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// True when text is exactly 64 hexadecimal digits in either case: the written form of a
// SHA-256 digest as others may send it.
inline bool IsDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace kesto
