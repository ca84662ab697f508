#pragma once
// Header handling shared by both directions of a forwarded exchange.

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace kesto::network {

// The canonical form of a header name: the first letter and every letter after a hyphen
// in upper case, the others in lower case ("content-type" -> "Content-Type"). A name that
// holds a byte that is not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Removes the hop-by-hop headers, which describe one connection and must not travel past
// the proxy: every header named in any Connection header (comma-separated, blanks
// around each name trimmed, names compared without regard to case), then Connection,
// Proxy-Connection, Proxy-Authorization, Keep-Alive, TE, Trailer, Transfer-Encoding and
// Upgrade.
void StripHopHeaders(boost::beast::http::fields& headers);

}  // namespace kesto::network
