// The forwarding rules without a socket: requests and responses are parsed from their
// header text, and what BuildUpstreamRequest and BuildClientResponse make is compared as
// the header text that would go on the wire.

#include "network/proxy/internal/forwarding.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "network/proxy/internal/asio.h"
#include "network/proxy/internal/target.h"

namespace kesto::network {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The header of a message, parsed as the server parses it (the body is not read), with
// the framing its parser found.
template <bool isRequest>
struct Parsed {
  // The body type is the one BuildUpstreamRequest and BuildClientResponse are called with here, so
  // a parsed message goes to them as it is.
  http::message<isRequest, http::buffer_body> message;
  // Kept beside the message because it is what the parser worked out, which can differ from the
  // headers that survive: a response whose Connection line names Content-Length still has its
  // length here.
  BodyFraming framing;
};

// Feeds the whole text to a Beast parser in one call and copies out what it found. The text must
// hold a complete header, closing blank line included, or put() reports an error and the calling
// test fails. Failures are recorded with EXPECT because the ASSERT macros return without a value
// and cannot be used in a function that returns one.
template <bool isRequest>
Parsed<isRequest> ParseHeader(std::string_view text) {
  http::parser<isRequest, http::buffer_body> parser;
  boost::system::error_code ec;
  parser.put(asio::buffer(text.data(), text.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_header_done());
  Parsed<isRequest> out;
  // With no Content-Length the field keeps its default. A length repeated with the same value, as
  // in the case that sends 5 twice, is found once as 5.
  if (parser.content_length()) out.framing.content_length = *parser.content_length();
  out.framing.chunked = parser.chunked();
  // Moves the message out of the parser, so it comes last, once the framing has been read.
  out.message = parser.release();
  return out;
}

// Streams the header part alone: start line, fields in the order the message holds them, then the
// blank line. Comparing this text therefore checks the order and spelling of the headers as well
// as their values.
template <bool isRequest>
std::string HeaderText(const http::message<isRequest, http::buffer_body>& message) {
  std::ostringstream out;
  out << message.base();
  return out.str();
}

UpstreamRequest Upstream(std::string_view request_text) {
  const Parsed<true> request = ParseHeader<true>(request_text);
  const std::optional<AbsoluteTarget> target = ParseAbsoluteTarget(request.message.target());
  EXPECT_TRUE(target.has_value());
  // The EXPECT above does not stop the function, so this return keeps an empty optional from being
  // dereferenced. The default result then fails the caller's comparison as well.
  if (!target) return {};
  return BuildUpstreamRequest(request.message, request.framing, *target);
}

// Each case compares the complete header, so a header that is added, lost, moved or respelled
// fails it. The expected order is the same throughout: the client's surviving headers, then Host,
// Accept-Encoding if the proxy adds it, Connection: close, and the body framing last.
TEST(ForwardingUpstreamRequest, OriginFormHostHopByHopHeadersAndFraming) {
  struct Case {
    std::string name;
    std::string request;
    // Host comes from the target and not from the client's own header: in the first case "host:
    // elsewhere" is dropped and "Host: Example.COM:8080" is written, with the capitals kept.
    std::string want;
    // True exactly where the proxy added "Accept-Encoding: gzip" itself. It is false for HEAD, for
    // a Range request and when the client sent its own Accept-Encoding. BuildClientResponse takes
    // the same fact to decide whether a gzip body is to be decoded.
    bool requested_gzip;
  };
  // The framing cases show why length and coding are written anew: "Transfer-Encoding: gzip,
  // chunked" goes out as "chunked" alone, and "Content-Length: 5", sent before Content-Type, comes
  // out after Connection: close.
  const std::vector<Case> cases = {
      {"origin form, Host as written, names in canonical case, proxy headers dropped",
       "GET http://Example.COM:8080/p?q=1 HTTP/1.1\r\nhost: elsewhere\r\nuser-agent: t\r\nACCEPT: */*\r\n"
       "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\n\r\n",
       "GET /p?q=1 HTTP/1.1\r\nUser-Agent: t\r\nAccept: */*\r\nHost: Example.COM:8080\r\n"
       "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n",
       true},
      {"no path: /", "GET http://example.com HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n", true},
      {"the hop-by-hop headers",
       "GET http://example.com/ HTTP/1.1\r\nKeep-Alive: 300\r\nTE: trailers\r\nTrailer: X-Sum\r\n"
       "Upgrade: websocket\r\nX-End: kept\r\nConnection: keep-alive, Upgrade\r\n\r\n",
       "GET / HTTP/1.1\r\nX-End: kept\r\nHost: example.com\r\nAccept-Encoding: gzip\r\nConnection: "
       "close\r\n\r\n",
       true},
      {"headers named in Connection, in any case, blanks and empty names ignored",
       "GET http://example.com/ HTTP/1.1\r\nconnection: X-Client-Hop, , x-other-hop\r\nx-client-hop: 1\r\n"
       "X-OTHER-HOP: 2\r\nX-Kept: 3\r\n\r\n",
       "GET / HTTP/1.1\r\nX-Kept: 3\r\nHost: example.com\r\nAccept-Encoding: gzip\r\nConnection: "
       "close\r\n\r\n",
       true},
      {"Content-Length framing is the proxy's own, after the other headers",
       "POST http://example.com/up HTTP/1.1\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n",
       "POST /up HTTP/1.1\r\nContent-Type: text/plain\r\nHost: example.com\r\nAccept-Encoding: gzip\r\n"
       "Connection: close\r\nContent-Length: 5\r\n\r\n",
       true},
      {"chunked framing, other transfer codings dropped",
       "POST http://example.com/up HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "POST /up HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       true},
      {"HEAD asks for no encoding", "HEAD http://example.com/ HTTP/1.1\r\n\r\n",
       "HEAD / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n", false},
      {"the client's own Accept-Encoding is kept",
       "GET http://example.com/ HTTP/1.1\r\naccept-encoding: br\r\n\r\n",
       "GET / HTTP/1.1\r\nAccept-Encoding: br\r\nHost: example.com\r\nConnection: close\r\n\r\n", false},
      {"a Range asks for no encoding", "GET http://example.com/ HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n",
       "GET / HTTP/1.1\r\nRange: bytes=0-9\r\nHost: example.com\r\nConnection: close\r\n\r\n", false},
      {"Via passes as the client wrote it, and none is added",
       "GET http://example.com/ HTTP/1.1\r\nVia: 1.1 cache\r\n\r\n",
       "GET / HTTP/1.1\r\nVia: 1.1 cache\r\nHost: example.com\r\nAccept-Encoding: gzip\r\nConnection: "
       "close\r\n\r\n",
       true},
      {"an HTTP/1.0 request goes as HTTP/1.1",
       "GET http://example.com/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n", true},
      {"a method Beast does not know keeps its spelling", "PURGE http://example.com/x HTTP/1.1\r\n\r\n",
       "PURGE /x HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n", true},
      {"a bracketed IPv6 authority is the Host as written", "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    // Names the case in every failure inside the loop, including those raised within ParseHeader
    // and Upstream.
    SCOPED_TRACE(c.name);
    const UpstreamRequest up = Upstream(c.request);
    EXPECT_EQ(HeaderText(up.message), c.want);
    EXPECT_EQ(up.requested_gzip, c.requested_gzip);
  }
}

// Each case pairs a client request with an upstream response and checks the header for the client
// together with four flags. The flags matter because the header text alone does not say whether
// body bytes follow, whether they need decoding, or how the connection ends.
TEST(ForwardingClientResponse, HeadersFramingBodyAndKeepAlive) {
  struct Case {
    std::string name;
    // What varies here is the method, the HTTP version and the Connection header; together they
    // decide whether a body is sent, how it may be framed and whether the connection stays open.
    std::string request;
    // Set by hand and not worked out from the request, so a case can pair any request with either
    // value: the "gzip the client asked for" case reuses get11, which has no Accept-Encoding, with
    // false.
    bool requested_gzip;
    std::string response;
    // True in one case only, where an HTTP/1.1 client that would otherwise be kept gets
    // "Connection: close" and keep_alive false.
    bool server_closing;
    std::string want;
    // True for the answer to HEAD and for 204 and 304. A length of 0 does not count: those cases
    // expect false, since their body is merely empty.
    bool no_body;
    // Needs both requested_gzip and a gzip Content-Encoding, compared without regard to case
    // ("GZIP" counts). The upstream's length of 20 measures the encoded bytes, so it is dropped
    // and the decoded body goes out chunked.
    bool gunzip;
    // True when the end of the connection is the only end the body has: an HTTP/1.0 client knows
    // no chunked coding, and here there is no length to give it.
    bool close_delimited;
    // HTTP/1.1 keeps the connection without saying so, while HTTP/1.0 must have asked for it and
    // is told "Connection: keep-alive". A close-delimited body forces false even when the client
    // did ask.
    bool keep_alive;
  };
  const std::string get11 = "GET http://example.com/ HTTP/1.1\r\n\r\n";
  // HTTP/1.0 closes after the answer unless told otherwise, so this one expects keep_alive false
  // with no Connection header in the response.
  const std::string get10 = "GET http://example.com/ HTTP/1.0\r\n\r\n";
  const std::string get10_keep = "GET http://example.com/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const std::string head11 = "HEAD http://example.com/ HTTP/1.1\r\n\r\n";
  // Some expectations need care when editing. With "Connection: content-length" the parser still
  // reports a length of 2, yet the client must get chunked, since its length header is gone.
  // "ETag" comes out as "Etag": canonical case raises only the first letter and those after a
  // hyphen. A reason phrase is replaced where the status has a standard one (404) and kept where
  // it has none (299).
  const std::vector<Case> cases = {
      {"Content-Length passes, names in canonical case", get11, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", false, false, false, true},
      {"a repeated length goes out once", get11, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", false, false, false, true},
      {"the hop-by-hop headers and those named in Connection", get11, true,
       "HTTP/1.1 200 OK\r\nConnection: X-Upstream-Hop\r\nx-upstream-hop: secret\r\nKeep-Alive: timeout=5\r\n"
       "Proxy-Connection: keep-alive\r\nUpgrade: h2c\r\nx-end-to-end: kept\r\nContent-Length: 2\r\n\r\n",
       false, "HTTP/1.1 200 OK\r\nX-End-To-End: kept\r\nContent-Length: 2\r\n\r\n", false, false, false,
       true},
      {"a length named in Connection is gone: chunked instead", get11, true,
       "HTTP/1.1 200 OK\r\nConnection: content-length\r\nContent-Length: 2\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, false, true},
      {"chunked stays chunked for an HTTP/1.1 client", get11, true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, false, true},
      {"a body to the end of stream goes chunked to an HTTP/1.1 client", get11, true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, false, true},
      {"chunked ends with the connection for an HTTP/1.0 client", get10_keep, true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, "HTTP/1.0 200 OK\r\n\r\n", false,
       false, true, false},
      {"an HTTP/1.0 client that asked for keep-alive gets it with a length", get10_keep, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", false,
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n", false, false, false, true},
      {"an HTTP/1.0 client without keep-alive", get10, true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
       false, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", false, false, false, false},
      {"HEAD: the header alone, its length kept", head11, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, false, false, true},
      {"204 has no body", get11, true, "HTTP/1.1 204 No Content\r\n\r\n", false,
       "HTTP/1.1 204 No Content\r\n\r\n", true, false, false, true},
      {"304 has no body and no framing is added", get11, true,
       "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", false,
       "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\n\r\n", true, false, false, true},
      {"gzip the proxy asked for is decoded: encoding and length go, chunked instead", get11, true,
       "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: 20\r\nVary: Accept-Encoding\r\n\r\n",
       false, "HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n", false, true,
       false, true},
      {"gzip the client asked for passes", get11, false,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", false, false, false, true},
      {"a standard status gets the standard reason", get11, true,
       "HTTP/1.1 404 Gone Fishing\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, false, false, true},
      {"a status without a standard reason keeps the upstream's", get11, true,
       "HTTP/1.1 299 Custom\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 299 Custom\r\nContent-Length: 0\r\n\r\n", false, false, false, true},
      {"Via passes as the upstream wrote it, and none is added", get11, true,
       "HTTP/1.1 200 OK\r\nVia: 1.1 cache\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nVia: 1.1 cache\r\nContent-Length: 0\r\n\r\n", false, false, false, true},
      {"a closing server says close", get11, true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, false, false, false},
      {"a client that said close", "GET http://example.com/ HTTP/1.1\r\nConnection: close\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed<true> request = ParseHeader<true>(c.request);
    // The parser is not told which method was asked, so for HEAD it reports a body of 100 bytes
    // from Content-Length; no_body has to come from the request.
    const Parsed<false> upstream = ParseHeader<false>(c.response);
    const ClientResponse response = BuildClientResponse(request.message, c.requested_gzip, upstream.message,
                                                        upstream.framing, c.server_closing);
    // EXPECT and not ASSERT, so one wrong case still shows its flags and the remaining cases run.
    EXPECT_EQ(HeaderText(response.message), c.want);
    EXPECT_EQ(response.no_body, c.no_body);
    EXPECT_EQ(response.gunzip, c.gunzip);
    EXPECT_EQ(response.close_delimited, c.close_delimited);
    EXPECT_EQ(response.keep_alive, c.keep_alive);
  }
}

}  // namespace
}  // namespace kesto::network
