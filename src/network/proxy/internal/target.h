#pragma once
// The request target of a forward proxy request in absolute form ("http://host:port/path").

#include <optional>
#include <string>
#include <string_view>

namespace kesto::network {

struct AbsoluteTarget {
  std::string authority;    // "host:port" to vet: the host decoded, port "80" when none given
  std::string host_header;  // the authority exactly as the client wrote it
  std::string origin_form;  // path and query for the upstream request line ("/" at least)
};

// Parses an absolute-form target with scheme http (in any case), a non-empty host, no user
// information and an optional decimal port (empty allowed). The host is a registered name
// (percent escapes decoded, bytes of UTF-8 allowed) or an IP literal in brackets (an
// "%25"-escaped zone decoded to "%"). Anything else, origin form included, gives nullopt.
std::optional<AbsoluteTarget> ParseAbsoluteTarget(std::string_view target);

}  // namespace kesto::network
