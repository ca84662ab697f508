// Forwarding one plain HTTP request: the upstream request and the client's response as
// forwarding.h decides them, the bodies streamed between the two connections in pieces
// (decoded on the way when the proxy asked for gzip).

#include <optional>
#include <span>

#include "network/proxy/internal/forwarding.h"
#include "network/proxy/internal/gunzip.h"
#include "network/proxy/internal/relay.h"
#include "network/proxy/internal/server.h"

namespace kesto::network::serving {
namespace {

using std::chrono::nanoseconds;

// An upstream response header larger than this fails the exchange (502).
constexpr uint32_t kMaxResponseHeaderBytes = 1024 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

template <bool isRequest>
BodyFraming FramingOf(const http::parser<isRequest, http::buffer_body>& parser) {
  BodyFraming framing;
  if (parser.content_length()) framing.content_length = *parser.content_length();
  framing.chunked = parser.chunked();
  return framing;
}

// The floor under a body's rate, from now until StopWatchingRate.
void WatchBodyRate(Conn& conn, const ProxyLimits& limits) {
  conn.WatchRate(limits.body_rate_bytes, limits.body_rate_window);
}

}  // namespace

asio::awaitable<bool> Server::Forward(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                      RequestParser& parser, const AbsoluteTarget& target,
                                      const Proxy::Vetted& vetted) {
  const bool keep = co_await Exchange(conn, buffer, parser, target, vetted);
  // One upstream connection per request.
  conn->Disarm();
  conn->StopWatchingRate();
  conn->CloseUpstream();
  co_return keep;
}

asio::awaitable<bool> Server::Exchange(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                       RequestParser& parser, const AbsoluteTarget& target,
                                       const Proxy::Vetted& vetted) {
  Request& request = parser.get();
  BodySource<true> request_body(conn->client, buffer, parser);
  UpstreamRequest built = BuildUpstreamRequest(request, FramingOf(parser), target);
  http::request<http::buffer_body>& up = built.message;

  if (const boost::system::error_code ec = co_await Connect(conn, vetted, !request_body.finished); ec) {
    co_return co_await Reply(conn, request, !request_body.finished, http::status::bad_gateway, kBodyUpstream);
  }

  http::request_serializer<http::buffer_body> request_writer{up};
  up.body().data = nullptr;
  up.body().more = !request_body.finished;
  {
    if (co_await WriteHeaderNow(conn->upstream, request_writer)) {
      co_return co_await Reply(conn, request, !request_body.finished, http::status::bad_gateway,
                               kBodyUpstream);
    }
  }

  std::optional<BufferPool::Lease> chunk;
  if (!request_body.finished) {
    const auto expect = request.find(http::field::expect);
    if (expect != request.end() && beast::iequals(expect->value(), "100-continue") &&
        request.version() >= 11) {
      if (co_await WriteBytesNow(conn->client, kContinue)) co_return false;
    }
    chunk.emplace(buffers_.Take());
    // A body that only trickles, or an upstream that takes it ever more slowly, would
    // hold its place for ever: the rate floor ends the exchange.
    WatchBodyRate(*conn, proxy_.options().limits);
    while (!request_body.finished) {
      // A client that stops sending its body would hold its place for ever.
      conn->Arm(options_.idle_timeout, Conn::OnExpiry::kCloseClient);
      const Piece piece = co_await ReadPiece(request_body, chunk->get(), kBodyBuffer);
      conn->Disarm();
      conn->Moved(piece.size);
      if (piece.error && Malformed(piece.error) && !conn->expired()) {
        conn->StopWatchingRate();
        co_await WriteBytesNow(conn->client, kBadRequest);
        co_await Linger(conn);
        co_return false;
      }
      if (piece.error) co_return false;  // the client's body broke off: nobody to answer
      up.body().data = piece.size > 0 ? chunk->get() : nullptr;
      up.body().size = piece.size;
      up.body().more = !request_body.finished;
      if (co_await WriteNow(conn->upstream, request_writer)) {
        conn->StopWatchingRate();
        co_return co_await Reply(conn, request, !request_body.finished, http::status::bad_gateway,
                                 kBodyUpstream);
      }
    }
    conn->StopWatchingRate();
  }

  // The response header, skipping interim (1xx) answers.
  beast::flat_buffer upstream_buffer;
  std::optional<http::response_parser<http::buffer_body>> response_parser;
  conn->Arm(proxy_.options().limits.response_header, Conn::OnExpiry::kCloseUpstream);
  for (;;) {
    response_parser.emplace();
    response_parser->header_limit(kMaxResponseHeaderBytes);
    response_parser->body_limit(boost::none);
    if (request.method() == http::verb::head) response_parser->skip(true);
    auto [ec, n] =
        co_await http::async_read_header(conn->upstream, upstream_buffer, *response_parser, kTuple);
    if (ec) {
      conn->Disarm();
      co_return co_await Reply(conn, request, false, http::status::bad_gateway, kBodyUpstream);
    }
    const unsigned code = response_parser->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }
  conn->Disarm();
  conn->Moved(0);

  ClientResponse built_response = BuildClientResponse(request, built.requested_gzip, response_parser->get(),
                                                      FramingOf(*response_parser), shutting_down_);
  http::response<http::buffer_body>& response = built_response.message;
  const bool no_body = built_response.no_body;
  const bool keep = built_response.keep_alive;
  std::optional<Gunzip> gunzip;
  if (built_response.gunzip) gunzip.emplace();

  http::response_serializer<http::buffer_body> response_writer{response};
  response.body().data = nullptr;
  response.body().more = !no_body;
  if (no_body) {
    conn->CloseUpstream();
    co_return !co_await WriteHeaderNow(conn->client, response_writer) && keep;
  }

  // The body, streamed: an error on either side just ends the response (cut short). The
  // header leaves with the first piece of the body.
  BodySource<false> response_body(conn->upstream, upstream_buffer, *response_parser);
  if (!chunk) chunk.emplace(buffers_.Take());
  std::optional<BufferPool::Lease> decoded;
  if (gunzip) decoded.emplace(buffers_.Take());
  bool cut = false;  // the upstream body failed: the response is cut short
  // An upstream that trickles its body, or a client that reads it ever more slowly, would
  // hold the place for ever: the rate floor ends the exchange (both sides close).
  WatchBodyRate(*conn, proxy_.options().limits);
  while (!cut) {
    // An upstream that stops sending its body is let go after the idle limit; the client
    // then still learns the status.
    conn->Arm(options_.idle_timeout, Conn::OnExpiry::kCloseUpstream);
    const Piece piece = co_await ReadPiece(response_body, chunk->get(), kBodyBuffer);
    conn->Disarm();
    conn->Moved(piece.size);
    if (piece.error) {
      cut = true;
      break;
    }
    if (!gunzip) {
      response.body().data = piece.size > 0 ? chunk->get() : nullptr;
      response.body().size = piece.size;
      response.body().more = !response_body.finished;
      // The upstream has said everything: let it go before the client is written to, so
      // that its close overlaps with our write instead of following the client's reply.
      if (response_body.finished) conn->CloseUpstream();
      if (co_await WriteNow(conn->client, response_writer)) co_return false;
      // A long body of known length goes the rest of the way without passing through
      // this process (Content-Length framing needs nothing from the serializer).
      if (response_body.remaining && *response_body.remaining >= kBodyBuffer && !response.chunked()) {
        // The idle limit again, restarted whenever bytes arrive; the header has gone out
        // already, so both sides may be closed.
        const nanoseconds idle = options_.idle_timeout;
        conn->Arm(idle, Conn::OnExpiry::kCloseBoth);
        const boost::system::error_code moved = co_await MoveExactly(
            conn->upstream, conn->client, *response_body.remaining, [&conn, idle](size_t n) {
              conn->Arm(idle, Conn::OnExpiry::kCloseBoth);
              conn->Moved(n);
            });
        conn->Disarm();
        if (moved) co_return false;  // cut short
        response_body.remaining = 0;
        response_body.finished = true;
      }
    } else {
      gunzip->Feed(std::span<const char>(chunk->get(), piece.size));
      for (;;) {
        Result<size_t> produced = gunzip->Read(std::span<char>(decoded->get(), kBodyBuffer));
        if (!produced.ok()) {
          cut = true;
          break;
        }
        if (*produced == 0) {
          if (gunzip->NeedsInput()) break;
          continue;
        }
        response.body().data = decoded->get();
        response.body().size = *produced;
        response.body().more = true;
        if (co_await WriteNow(conn->client, response_writer)) co_return false;
      }
      if (!cut && response_body.finished) {
        if (!gunzip->Finish().ok()) {
          cut = true;
          break;
        }
        response.body().data = nullptr;
        response.body().size = 0;
        response.body().more = false;
        if (co_await WriteNow(conn->client, response_writer)) co_return false;
      }
    }
    if (response_body.finished) break;
  }
  conn->StopWatchingRate();
  if (cut) {
    // The client still learns the status; the missing end of the body tells it the rest.
    if (!response_writer.is_header_done()) co_await WriteHeaderNow(conn->client, response_writer);
    co_return false;
  }
  co_return keep;
}

}  // namespace kesto::network::serving
