#pragma once
// "host:port" text as network addresses are written in requests, settings and on the
// command line: a bracketed IPv6 host loses its brackets when split and gets them when
// joined. And the one test for a loopback address that every listener and client applies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" at the last colon. The port may be
// empty ("host:"); the host may be empty (":80"). Fails on a missing port, a missing "]",
// a colon in an unbracketed host, or a stray "[" or "]". The error says what is wrong
// without repeating the text, which the caller names as it sees fit.
Result<HostPort> SplitHostPort(std::string_view text);

// host + ":" + port, the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port number in decimal: one to five digits, no sign, at most 65535 (0 included).
std::optional<uint16_t> ParsePort(std::string_view text);

// True for a loopback address given as its 4 (IPv4) or 16 (IPv6) bytes in network order:
// 127.0.0.0/8, ::1, and IPv4 loopback in IPv4-mapped form (::ffff:127.0.0.0/104), which
// reaches the same listeners. Any other length is not an address and gives false.
bool IsLoopbackAddress(std::span<const uint8_t> bytes);

}  // namespace kesto
