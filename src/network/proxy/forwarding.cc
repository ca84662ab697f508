#include "network/proxy/internal/forwarding.h"

#include <boost/beast/core/string.hpp>

#include "network/proxy/internal/hop_headers.h"

namespace kesto::network {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

}  // namespace

UpstreamRequest BuildUpstreamRequest(const http::request<http::buffer_body>& request,
                                     const BodyFraming& framing, const AbsoluteTarget& target) {
  UpstreamRequest out;
  http::request<http::buffer_body>& up = out.message;
  up.version(11);
  if (request.method() != http::verb::unknown) {
    up.method(request.method());
  } else {
    up.method_string(request.method_string());
  }
  up.target(target.origin_form);
  for (const auto& field : request) {
    const http::field name = field.name();
    if (name == http::field::host || name == http::field::content_length) continue;
    up.insert(CanonicalHeaderKey(field.name_string()), field.value());
  }
  StripHopHeaders(up.base());
  up.set(http::field::host, target.host_header);
  // Ask for gzip on the client's behalf and hand on the decoded body, unless the client
  // negotiates its own encoding or asks for a range of the encoded bytes.
  const bool head = request.method() == http::verb::head;
  out.requested_gzip =
      !head && up.find(http::field::accept_encoding) == up.end() && up.find(http::field::range) == up.end();
  if (out.requested_gzip) up.set(http::field::accept_encoding, "gzip");
  up.set(http::field::connection, "close");
  if (framing.content_length) {
    up.content_length(*framing.content_length);
  } else if (framing.chunked) {
    up.chunked(true);
  }
  return out;
}

ClientResponse BuildClientResponse(const http::request<http::buffer_body>& request, bool requested_gzip,
                                   const http::response<http::buffer_body>& upstream,
                                   const BodyFraming& framing, bool server_closing) {
  ClientResponse out;
  http::response<http::buffer_body>& response = out.message;
  const unsigned code = upstream.result_int();
  response.version(request.version());
  response.result(code);
  if (http::int_to_status(code) == http::status::unknown) response.reason(upstream.reason());
  for (const auto& field : upstream) {
    if (field.name() == http::field::transfer_encoding) continue;
    response.insert(CanonicalHeaderKey(field.name_string()), field.value());
  }
  StripHopHeaders(response.base());
  const auto encoding = response.find(http::field::content_encoding);
  if (requested_gzip && encoding != response.end() && beast::iequals(encoding->value(), "gzip")) {
    out.gunzip = true;
    response.erase(http::field::content_encoding);
    response.erase(http::field::content_length);
  }
  out.no_body = request.method() == http::verb::head || code < 200 || code == 204 || code == 304;
  // The length header can also be gone because the upstream named it in Connection; the
  // client must still learn where the body ends.
  const bool length_kept = response.find(http::field::content_length) != response.end();
  if (!out.no_body && (out.gunzip || !framing.content_length || !length_kept)) {
    response.erase(http::field::content_length);
    if (request.version() >= 11) {
      response.chunked(true);
    } else {
      out.close_delimited = true;
    }
  } else if (!out.no_body && response.count(http::field::content_length) > 1) {
    // A length the upstream repeated (the parser takes only equal repeats) goes out once:
    // a client may refuse a response with two.
    response.content_length(*framing.content_length);
  }
  out.keep_alive = request.keep_alive() && !out.close_delimited && !server_closing;
  response.keep_alive(out.keep_alive);
  return out;
}

}  // namespace kesto::network
