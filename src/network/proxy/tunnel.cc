// CONNECT: the client's connection becomes a byte tunnel to the vetted destination, one
// pump per direction (relay.h), closed as a whole when either direction ends or the
// tunnel's time is up.

#include <string>
#include <utility>

#include "network/proxy/internal/relay.h"
#include "network/proxy/internal/server.h"

namespace kesto::network::serving {
namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace

asio::awaitable<bool> Server::Tunnel(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                     const Request& request, const Proxy::Vetted& vetted) {
  if (const boost::system::error_code ec = co_await Connect(conn, vetted, true); ec) {
    conn->CloseUpstream();
    co_return co_await Reply(conn, request, false, http::status::bad_gateway, kBodyUpstream);
  }
  // The connection is taken over: from here on it is no longer an HTTP connection, and
  // shutting down does not wait for it.
  conn->phase = Conn::Phase::kTunnel;
  conn->Moved(0);  // idle counts from the tunnel's start
  conn->Arm(proxy_.options().limits.tunnel, Conn::OnExpiry::kCloseBoth);
  MaybeFinish();
  if (!conn->client.is_open() || !conn->upstream.is_open()) {
    conn->CloseAll();
    co_return false;
  }

  if (co_await WriteBytesNow(conn->client, kEstablished)) {
    conn->Disarm();
    conn->CloseAll();
    co_return false;
  }
  // Bytes the client sent right behind its request (a TLS hello) wait in the buffer.
  std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());

  Spawn(
      [conn, early = std::move(early)]() mutable -> asio::awaitable<void> {
        if (!early.empty()) {
          auto [write_ec, written] = co_await asio::async_write(conn->upstream, asio::buffer(early), kTuple);
          conn->Moved(written);
          std::string().swap(early);
          if (write_ec) {
            conn->PumpDone();
            co_return;
          }
        }
        co_await Pump(conn->client, conn->upstream, [&conn](size_t n) { conn->Moved(n); });
        conn->PumpDone();
      },
      "tunnel");
  Spawn(
      [conn]() -> asio::awaitable<void> {
        co_await Pump(conn->upstream, conn->client, [&conn](size_t n) { conn->Moved(n); });
        conn->PumpDone();
      },
      "tunnel");
  co_return false;
}

}  // namespace kesto::network::serving
