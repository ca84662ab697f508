#include "base/hostport.h"

#include <algorithm>

namespace kesto {

Result<HostPort> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error::Message("missing port in address");
  HostPort out;
  size_t host_from = 0;  // where a "[" would be stray
  size_t port_from = 0;  // where a "]" would be stray
  if (text.front() == '[') {
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return Error::Message("missing ']' in address");
    if (end + 1 == text.size()) return Error::Message("missing port in address");
    if (end + 1 != colon) {
      if (text[end + 1] == ':') return Error::Message("too many colons in address");
      return Error::Message("missing port in address");
    }
    out.host = std::string(text.substr(1, end - 1));
    host_from = 1;
    port_from = end + 1;
  } else {
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return Error::Message("too many colons in address");
  }
  if (text.find('[', host_from) != std::string_view::npos) return Error::Message("unexpected '[' in address");
  if (text.find(']', port_from) != std::string_view::npos) return Error::Message("unexpected ']' in address");
  out.port = std::string(text.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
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

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool IsLoopbackAddress(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return bytes[0] == 127;
  if (bytes.size() != 16) return false;
  const auto first_ten = bytes.first(10);
  if (!std::all_of(first_ten.begin(), first_ten.end(), [](uint8_t b) { return b == 0; })) return false;
  if (bytes[10] == 0xff && bytes[11] == 0xff) return bytes[12] == 127;  // IPv4-mapped
  if (bytes[10] != 0 || bytes[11] != 0) return false;
  return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 1;  // ::1
}

}  // namespace kesto
