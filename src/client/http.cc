// The parts of the HTTP client that are the same on every platform; the exchange itself
// is in posix/http.cc (libcurl) and windows/http.cc (WinHTTP).
#include "client/http.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/hostport.h"
#include "client/internal/http_common.h"

namespace kesto::client {
namespace {

bool IsLoopbackHost(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      // Exactly the lower-case name: a resolver may map other spellings anywhere.
      return url.encoded_host() == "localhost";
    case boost::urls::host_type::ipv4:
      return IsLoopbackAddress(url.host_ipv4_address().to_bytes());
    case boost::urls::host_type::ipv6:
      return IsLoopbackAddress(url.host_ipv6_address().to_bytes());
    default:
      return false;
  }
}

}  // namespace

bool IsLoopbackURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && IsLoopbackHost(*parsed);
}

std::string ExchangeName(const HttpRequest& request) { return request.method + " " + request.url; }

bool IsRefusedRedirect(long status, bool has_location) {
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && has_location;
}

Error RedirectForbidden(std::string_view what) {
  return Error::Message(std::string(what) + ": redirects are forbidden");
}

Error NoAnswer(std::string_view what) {
  return Error::Message(std::string(what) + ": the server sent no answer");
}

Error TransportFailure(std::string_view what, std::string detail, ErrorKind kind) {
  detail = LowerCaseStart(std::move(detail));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return Error::Message(std::string(what) + ": " + detail, kind);
}

}  // namespace kesto::client
