#pragma once
// The forwarding rules of the proxy, as pure functions of message headers (the bodies of
// the messages given are not looked at): what goes
// upstream for a client's request, and what the client receives for the upstream's
// response. No socket is involved; the server streams the bodies as these decide.

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>

#include "network/proxy/internal/target.h"

namespace kesto::network {

// How the parser framed a message's body: its Content-Length, or chunked as the last
// transfer coding. Neither: a request has no body, a response runs to the end of stream.
struct BodyFraming {
  std::optional<uint64_t> content_length;
  bool chunked = false;
};

struct UpstreamRequest {
  // The header to send; the body is handed on in pieces behind it.
  boost::beast::http::request<boost::beast::http::buffer_body> message;
  // The proxy asked for gzip on the client's behalf: a gzip response is decoded on the
  // way back.
  bool requested_gzip = false;
};

// The request sent upstream for a client's request to target: HTTP/1.1, the client's
// method (its own spelling when not a known one), the target in origin form; the client's
// header fields in order with canonical names, without Host, Content-Length, the
// hop-by-hop fields and those named in Connection (StripHopHeaders); then Host as the
// client wrote the authority, Accept-Encoding: gzip unless the request is HEAD or brings
// its own Accept-Encoding or a Range, Connection: close (one upstream connection per
// request), and the framing of the client's body: its Content-Length, or chunked. Nothing
// else (no Via) is added.
UpstreamRequest BuildUpstreamRequest(
    const boost::beast::http::request<boost::beast::http::buffer_body>& request, const BodyFraming& framing,
    const AbsoluteTarget& target);

struct ClientResponse {
  // The header to send; the body follows in pieces unless no_body.
  boost::beast::http::response<boost::beast::http::buffer_body> message;
  // HEAD, 1xx, 204 and 304: the header is the whole response.
  bool no_body = false;
  // The body is gzip the proxy asked for: it is decoded on the way.
  bool gunzip = false;
  // The body ends when the connection does (an HTTP/1.0 client and no length known).
  bool close_delimited = false;
  // The client's connection serves another request after this one.
  bool keep_alive = false;
};

// The response the client receives for the upstream's (final, not 1xx) response to
// request: the client's HTTP version, the upstream's status (its reason phrase only for a
// status that has no standard one), the upstream's header fields in order with canonical
// names, without the hop-by-hop fields and those named in Connection; Content-Encoding
// and Content-Length dropped when a gzip body that the proxy asked for is decoded. A body
// whose length is not known then (decoded, none given, or the length named in
// Connection) is sent chunked to an HTTP/1.1 client and closes the connection at its end
// for an HTTP/1.0 one. The connection is kept alive when the client asked for it, the end
// of the body does not close it, and the server is not closing; Connection says which.
ClientResponse BuildClientResponse(
    const boost::beast::http::request<boost::beast::http::buffer_body>& request, bool requested_gzip,
    const boost::beast::http::response<boost::beast::http::buffer_body>& upstream, const BodyFraming& framing,
    bool server_closing);

}  // namespace kesto::network
