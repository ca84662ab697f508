#pragma once
// "host:port" text as network addresses are written in requests and on the command line:
// a bracketed IPv6 host loses its brackets when split and gets them when joined.

#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto::network {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" at the last colon. The port may be
// empty ("host:"); the host may be empty (":80"). Fails on a missing port, a missing "]",
// a colon in an unbracketed host, or a stray "[" or "]".
Result<HostPort> SplitHostPort(std::string_view text);

// host + ":" + port, the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kesto::network
