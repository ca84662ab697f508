/*
 * Takes apart the absolute http URL of a proxy request and rebuilds it as the host and port to
 * connect to, the authority as the client wrote it, and the path in origin form.
 * ParseAbsoluteTarget works from left to right through scheme, authority and tail, and gives
 * nullopt when a part does not fit. Percent escapes are decoded in the host alone; the tail keeps
 * its text apart from a cut fragment and an added slash.
 */
#include "network/proxy/internal/target.h"

#include "base/hex.h"
#include "base/hostport.h"

namespace kesto::network {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 reg-name characters besides percent escapes: unreserved and sub-delims. Bytes
// from 0x80 up pass as they are (internationalised names written in UTF-8).
bool IsNameByte(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Lets through the colons of an IPv6 literal, which IsNameByte refuses.
bool IsLiteralByte(char c) { return HexDigitValue(c) >= 0 || c == ':' || c == '.' || IsNameByte(c); }

// Decodes percent escapes; nullopt on a malformed escape or a byte that is not allowed.
std::optional<std::string> Decode(std::string_view text, bool (*allowed)(char)) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two digits must follow: for %4 at the end of the text, i + 2 equals the size, and the
      // check stops the read of text[i + 2].
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigitValue(text[i + 1]);
      const int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (allowed(c)) {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<AbsoluteTarget> ParseAbsoluteTarget(std::string_view target) {
  // scheme ":" "//"
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = target.substr(0, colon);
  if (scheme.size() != 4) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    const char c = scheme[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "http"[i]) return std::nullopt;
  }
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  // substr(npos) would throw, so a target that ends with its authority gets an empty tail instead.
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // A fragment names a part of the document for the browser; it never goes on the wire.
  tail = tail.substr(0, tail.find('#'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user information

  std::string_view host_text;
  std::string_view port;
  std::string host;
  // Inside brackets the colons belong to the address, so the port is looked for after the closing
  // one: [::1]:8080 gives ::1 and 8080.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    std::optional<std::string> decoded = Decode(host_text, IsLiteralByte);
    if (!decoded) return std::nullopt;
    host = std::move(*decoded);
  } else {
    // The first colon splits, so a second one lands in the port and fails the digit check below:
    // a:b:1 leaves b:1 as the port.
    const size_t port_colon = authority.find(':');
    host_text = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    std::optional<std::string> decoded = Decode(host_text, IsNameByte);
    if (!decoded) return std::nullopt;
    host = std::move(*decoded);
  }
  for (const char c : port) {
    if (!IsDigit(c)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;

  AbsoluteTarget out;
  // No port and an empty one, as in "host:", both become 80; host_header keeps the text as it
  // came.
  out.authority = JoinHostPort(host, port.empty() ? std::string_view("80") : port);
  out.host_header = std::string(authority);
  out.origin_form.reserve(tail.size() + 1);
  // A bare query needs a path in front: ?q=1 becomes /?q=1, and an empty tail becomes a single
  // slash.
  if (tail.empty() || tail.front() != '/') out.origin_form.push_back('/');
  out.origin_form.append(tail);
  return out;
}

}  // namespace kesto::network
