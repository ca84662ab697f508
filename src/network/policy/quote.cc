#include "network/policy/internal/quote.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace kesto::network {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8::SequenceLength(text, i);
      if (n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out += "\\x";
    out.push_back(HexDigit(c >> 4));
    out.push_back(HexDigit(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace kesto::network
