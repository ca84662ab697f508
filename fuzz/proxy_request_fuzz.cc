// Feeds arbitrary bytes to the filtering proxy's request path, up to the point where it
// would dial: the request header parsed as the server parses it (at most 32,768 header
// bytes, fed to the parser in pieces whose size the input's first byte chooses, as a
// slow or fragmenting client would send them), the target parsed, the authority vetted
// without a lookup and the hop-by-hop headers removed. Besides not crashing or hanging,
// the path must keep its promises:
//  - a parsed absolute target has an origin-form path starting with "/" and an authority
//    that splits into a non-empty host and a decimal port;
//  - vetting that answers without a lookup only ever lets an IP literal through, on one of
//    the four ports, and never a destination that is not globally reachable (no test seam);
//  - after stripping, no hop-by-hop header and no header the Connection header named is
//    left.

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/policy/policy.h"
#include "network/proxy/internal/hop_headers.h"
#include "network/proxy/internal/hostport.h"
#include "network/proxy/internal/target.h"
#include "network/proxy/proxy.h"

namespace {

namespace http = boost::beast::http;
using kesto::network::Proxy;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The names the first Connection header lists, blanks trimmed.
std::vector<std::string> ConnectionNames(const http::fields& headers) {
  std::vector<std::string> names;
  auto it = headers.find(http::field::connection);
  if (it == headers.end()) return names;
  std::string_view value = it->value();
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view name = value.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return names;
}

void CheckVetting(const Proxy& proxy, std::string_view authority) {
  std::string host;
  std::string port;
  const std::optional<Proxy::Vetted> vetted = proxy.ResolveWithoutLookup(authority, &host, &port);
  if (!vetted) {
    Check(!host.empty(), "a lookup is asked for a non-empty host");
    return;
  }
  if (!vetted->error.ok()) return;
  Check(vetted->address.valid(), "an accepted destination has an address");
  Check(!kesto::network::IsPrivateDestination(vetted->address),
        "no private destination without the test seam");
  Check(vetted->port == 80 || vetted->port == 443 || vetted->port == 8080 || vetted->port == 8443,
        "an accepted destination uses an allowed port");
}

void CheckStripped(const http::fields& original) {
  http::fields stripped = original;
  const std::vector<std::string> named = ConnectionNames(original);
  kesto::network::StripHopHeaders(stripped);
  static const char* const kHop[] = {"connection", "proxy-connection", "proxy-authorization", "keep-alive",
                                     "te",         "trailer",          "transfer-encoding",   "upgrade"};
  for (const auto& field : stripped) {
    const std::string_view name = field.name_string();
    for (const char* hop : kHop) Check(!boost::beast::iequals(name, hop), "no hop-by-hop header is left");
    for (const std::string& listed : named) {
      Check(!boost::beast::iequals(name, listed), "no header the Connection header named is left");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Proxy proxy(std::make_shared<const kesto::network::Policy>());
  const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::request_parser<http::buffer_body> parser;
  parser.header_limit(32768);
  parser.body_limit(boost::none);
  parser.eager(false);
  // The parser sees what has arrived so far, as the server's buffer holds it: the input
  // arrives piece by piece and the parser consumes from its front.
  size_t arrived = 0;
  size_t consumed = 0;
  boost::beast::error_code ec;
  while (!parser.is_header_done()) {
    if (arrived == input.size()) return 0;  // the client stopped mid-header
    arrived = std::min(input.size(), arrived + piece);
    for (;;) {
      const size_t used = parser.put(boost::asio::buffer(input.data() + consumed, arrived - consumed), ec);
      consumed += used;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return 0;  // answered 400 or 431
      if (parser.is_header_done() || used == 0) break;
    }
  }

  const auto& request = parser.get();
  if (request.method_string() == "CONNECT") {
    CheckVetting(proxy, request.target());
  } else if (const std::optional<kesto::network::AbsoluteTarget> target =
                 kesto::network::ParseAbsoluteTarget(request.target())) {
    Check(!target->origin_form.empty() && target->origin_form.front() == '/',
          "the upstream path starts with /");
    const kesto::Result<kesto::network::HostPort> split = kesto::network::SplitHostPort(target->authority);
    Check(split.ok(), "a parsed target's authority splits");
    Check(!split->host.empty(), "a parsed target has a host");
    Check(AllDigits(split->port), "a parsed target's port is decimal");
    CheckVetting(proxy, target->authority);
  }
  CheckStripped(request.base());
  return 0;
}
