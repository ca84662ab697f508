/*
 * Splits and joins host and port text by position alone; neither half is checked to be a real
 * address or number. Splitting finds the last colon, cuts the host before it or inside the
 * brackets, then looks for stray brackets. Failures quote the whole input.
 */
#include "network/hostport.h"

#include "network/quote.h"

namespace kesto::network {
namespace {

Error AddressError(std::string_view why, std::string_view text) {
  return Error::Message("address " + Quote(text) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  // Empty text ends here too, so front() below has a byte to read.
  if (colon == std::string_view::npos) return AddressError("missing port in address", text);
  HostPort out;
  size_t host_from = 0;  // where a "[" would be stray
  size_t port_from = 0;  // where a "]" would be stray
  if (text.front() == '[') {
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return AddressError("missing ']' in address", text);
    if (end + 1 == text.size()) return AddressError("missing port in address", text);
    // In "[::1]:80" the bracket is at 4 and the last colon at 5; in "[::1]:80:90" that colon is at
    // 8, which fails.
    if (end + 1 != colon) {
      if (text[end + 1] == ':') return AddressError("too many colons in address", text);
      return AddressError("missing port in address", text);
    }
    out.host = std::string(text.substr(1, end - 1));
    host_from = 1;
    port_from = end + 1;
  } else {
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return AddressError("too many colons in address", text);
  }
  // For "[::1]:80" the two searches start at 1 and 5, past the outer pair; without brackets both
  // start at 0.
  if (text.find('[', host_from) != std::string_view::npos) return AddressError("unexpected '[' in address", text);
  if (text.find(']', port_from) != std::string_view::npos) return AddressError("unexpected ']' in address", text);
  out.port = std::string(text.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // The host must come without brackets: "[::1]" would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace kesto::network
