#include "network/proxy/internal/server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "network/proxy/internal/hostport.h"
#include "network/proxy/internal/relay.h"

namespace kesto::network::serving {
namespace {

using std::chrono::nanoseconds;

// Threads for the work that may block: lookups (bounded by their deadline) and on_block.
constexpr size_t kBlockingThreads = 16;
// After an error answer to a request whose body was not read, the body is read and
// dropped for this long (and up to this much) before the connection closes, so that
// closing does not reset the connection under the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;

constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

constexpr std::string_view kBodyBusy = "proxy busy";
constexpr std::string_view kBodyBadTarget = "HTTP proxy requires absolute http URL or CONNECT";
constexpr std::string_view kBodyBlocked = "Kesto: connection blocked";

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
      ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
      ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block) {
    return true;
  }
#ifdef ENFILE
  if (ec.category() == boost::system::system_category() && ec.value() == ENFILE) return true;
#endif
  return false;
}

// A message body still to come: a positive length or chunked framing.
template <bool isRequest, typename Body>
bool BodyPending(const http::parser<isRequest, Body>& parser) {
  return !parser.is_done();
}

// Deadlines are checked this often: a tenth of the shortest limit, at most 100 ms.
nanoseconds SweepInterval(const Proxy& proxy, const ServeOptions& options) {
  const ProxyLimits& limits = proxy.options().limits;
  nanoseconds shortest =
      std::min({options.read_header_timeout, options.idle_timeout, limits.connect, limits.response_header,
                limits.tunnel, limits.body_rate_window, options.shutdown_grace, nanoseconds(kLingerTime)});
  return std::clamp<nanoseconds>(shortest / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
}

std::string ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

asio::ip::address ToAsio(const Addr& address) {
  if (address.is4()) return asio::ip::address_v4(address.v4());
  asio::ip::address_v6::bytes_type bytes;
  const auto& raw = address.bytes16();
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

Server::Server(Proxy& proxy, const ServeOptions& options)
    : proxy_(proxy),
      options_(options),
      sweep_interval_(SweepInterval(proxy, options)),
      conns_(proxy.clock(), [this] { MaybeFinish(); }),
      pool_(kBlockingThreads) {
  auto [ctx, cancel] = Context().WithCancel();
  request_ctx_ = std::move(ctx);
  cancel_requests_ = std::move(cancel);
}

Server::~Server() {
  // Serving ended early (an exception left the loop) when coroutines are still
  // suspended: their frames go with io_, and their connections no longer report leaving.
  conns_.Close();
  // Lookups still running end at once, so that the pool's threads can be joined.
  cancel_requests_();
}

void Server::Failed(std::string_view what, const std::exception_ptr& error, bool fatal) {
  const std::string text = ExceptionText(error);
  const std::string line = "proxy server: " + std::string(what) + " ended by an exception: " + text;
  if (proxy_.options().log) {
    proxy_.options().log(line);
  } else {
    std::cerr << line << '\n' << std::flush;
  }
  if (fatal) {
    if (failure_.ok()) failure_ = Error::Message("proxy server: " + std::string(what) + ": " + text);
    BeginShutdown();
  }
}

Error Server::Run(const Context& ctx, const tcp::endpoint& endpoint, std::string_view listen_text) {
  // Tunnels splice into sockets whose peer may be gone; see SigpipeGuard.
  const SigpipeGuard sigpipe;
  listen_text_ = std::string(listen_text);
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
#ifndef _WIN32
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::System(ec.value(), "listen tcp", listen_text_);
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) return Error::System(ec.value(), "listen tcp", listen_text_);
  if (options_.on_listening) {
    options_.on_listening(JoinHostPort(bound.address().to_string(), std::to_string(bound.port())));
  }

  Spawn(Accept(), "accepting", true);
  Spawn(Sweep(), "deadline sweep", true);
  const DoneSubscription stop = ctx.OnDone([this] { asio::post(io_, [this] { BeginShutdown(); }); });
  io_.run();
  pool_.join();
  return failure_;
}

asio::awaitable<void> Server::Accept() {
  constexpr auto kFirstPause = std::chrono::milliseconds(5);
  constexpr auto kLongestPause = std::chrono::seconds(1);
  nanoseconds pause = kFirstPause;
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (shutting_down_) co_return;
    if (ec) {
      if (!TemporaryAcceptError(ec)) {
        failure_ = Error::System(ec.value(), "accept tcp", listen_text_);
        BeginShutdown();
        co_return;
      }
      // Out of descriptors or memory: wait a little instead of spinning.
      accept_pause_.expires_after(pause);
      co_await accept_pause_.async_wait(kTuple);
      pause = std::min<nanoseconds>(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    // Responses end with small writes (the last chunk) that must not wait for an ACK.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    auto conn = std::make_shared<Conn>(conns_, std::move(socket), io_);
    Spawn(Session(std::move(conn)), "connection");
  }
}

asio::awaitable<void> Server::Sweep() {
  while (!finished_) {
    sweep_.expires_after(sweep_interval_);
    co_await sweep_.async_wait(kTuple);
    const ConnSet::Steady::time_point now = conns_.Now();
    conns_.ExpireDue(now);
    // Out of grace: cut what is still in progress.
    if (shutting_down_ && now >= grace_deadline_) Finish();
  }
}

void Server::BeginShutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  // The sweep ends serving once this passes. Counted before anything closes, so that the
  // grace is never shorter than it says for whoever sees the first close.
  grace_deadline_ =
      conns_.Now() + std::chrono::duration_cast<ConnSet::Steady::duration>(options_.shutdown_grace);
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  accept_pause_.cancel();
  conns_.CloseWaiting();
  MaybeFinish();
}

void Server::MaybeFinish() {
  if (!shutting_down_ || finished_) return;
  // Only tunnels are left; they are not waited for, and Serve does not outlive them.
  if (conns_.OnlyTunnels()) Finish();
}

void Server::Finish() {
  if (finished_) return;
  finished_ = true;
  sweep_.cancel();
  conns_.CloseAll();
  cancel_requests_();
}

asio::awaitable<void> Server::Session(std::shared_ptr<Conn> conn) {
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    conn->phase = Conn::Phase::kWaiting;
    if (shutting_down_) co_return;
    if (buffer.size() == 0) {
      // Until the first byte: the header deadline counts from the accept for the first
      // request, the idle timeout applies between requests.
      if (first) {
        conn->Arm(options_.read_header_timeout, Conn::OnExpiry::kCloseClient);
      } else {
        buffer.shrink_to_fit();  // an idle connection holds no buffer
        conn->Arm(options_.idle_timeout, Conn::OnExpiry::kCloseClient);
      }
      // Waiting for readiness rather than reading keeps an idle connection free of any
      // buffer; the header read that follows takes the bytes.
      auto [ec] = co_await conn->client.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return;
      if (!first) conn->Arm(options_.read_header_timeout, Conn::OnExpiry::kCloseClient);
    } else {
      conn->Arm(options_.read_header_timeout, Conn::OnExpiry::kCloseClient);
    }
    conn->phase = Conn::Phase::kBusy;
    first = false;
    // The request's state lives in a frame of its own, gone while the connection idles.
    const bool more = co_await ServeRequest(conn, buffer);
    // The request is over, and so is its hold on a slot; a tunnel keeps its slot until
    // its pumps end.
    if (conn->phase != Conn::Phase::kTunnel) conn->slot.reset();
    if (!more) co_return;
  }
}

asio::awaitable<bool> Server::ServeRequest(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer) {
  RequestParser parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  // The header is usually there whole once the connection was readable.
  boost::system::error_code ec;
  http::read_header(conn->client, buffer, parser, ec);
  if (WouldBlock(ec))
    std::tie(ec, std::ignore) = co_await http::async_read_header(conn->client, buffer, parser, kTuple);
  const bool timed_out = conn->expired();
  conn->Disarm();
  if (ec) {
    // A deadline, a closed or broken connection: nothing to answer. A malformed or
    // oversized header: a short answer, then the connection ends.
    if (timed_out || !Malformed(ec)) co_return false;
    const std::string_view answer = ec == http::error::header_limit ? kHeaderTooLarge : kBadRequest;
    co_await WriteBytesNow(conn->client, answer);
    co_await Linger(conn);
    co_return false;
  }
  // A body is framed by a length or by chunked coding as the last transfer coding. With
  // any other Transfer-Encoding the parser takes the request for one without a body, and
  // the body would be read as the next request: refused, and the connection ends.
  if (parser.get().find(http::field::transfer_encoding) != parser.get().end() && !parser.chunked()) {
    co_await WriteBytesNow(conn->client, kBadRequest);
    co_await Linger(conn);
    co_return false;
  }
  co_return co_await Handle(conn, buffer, parser);
}

asio::awaitable<bool> Server::Handle(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                     RequestParser& parser) {
  const Request& request = parser.get();
  // With every slot held, the holder idle the longest gives way, so that slow or idle
  // clients cannot keep everyone else out.
  const auto reclaim = [this] { return conns_.Reclaim(conns_.Now(), proxy_.options().limits.reclaim_idle); };
  if (std::optional<Proxy::Slot> free = proxy_.TryAdmit()) {
    conn->Admit(std::move(*free));
  } else if (std::optional<Proxy::Slot> reclaimed = reclaim()) {
    conn->Admit(std::move(*reclaimed));
  } else {
    co_return co_await Reply(conn, request, BodyPending(parser), http::status::service_unavailable,
                             kBodyBusy);
  }

  const bool connect = request.method_string() == "CONNECT";
  std::optional<AbsoluteTarget> target;
  std::string authority;
  if (connect) {
    authority = std::string(request.target());
  } else {
    target = ParseAbsoluteTarget(request.target());
    if (!target) {
      co_return co_await Reply(conn, request, BodyPending(parser), http::status::bad_request, kBodyBadTarget);
    }
    authority = target->authority;
  }

  std::string host;
  std::string port;
  Proxy::Vetted vetted;
  if (std::optional<Proxy::Vetted> done = proxy_.ResolveWithoutLookup(authority, &host, &port)) {
    vetted = std::move(*done);
  } else {
    // Named, not a temporary of the co_await expression: GCC 12 may destroy such a
    // temporary twice.
    // The lookup's deadline counts from now, not from when a pool thread takes the job:
    // under load, queueing must not stretch it.
    auto [bounded, bound_scope] = proxy_.clock().WithTimeout(request_ctx_, proxy_.options().limits.lookup);
    auto finish = [this, host, port, ctx = bounded] { return proxy_.FinishResolve(ctx, host, port); };
    vetted = co_await RunBlocking(std::move(finish));
  }
  if (!vetted.error.ok()) {
    if (proxy_.options().on_block) {
      auto report = [this, host = vetted.host, reason = vetted.error.text()] {
        try {
          proxy_.options().on_block(host, reason);
        } catch (...) {
          // The callback's own failure must not take the server down; the refusal stands.
        }
        return true;
      };
      co_await RunBlocking(std::move(report));
    }
    co_return co_await Reply(conn, request, BodyPending(parser), http::status::forbidden, kBodyBlocked);
  }

  if (connect) co_return co_await Tunnel(conn, buffer, request, vetted);
  co_return co_await Forward(conn, buffer, parser, *target, vetted);
}

asio::awaitable<bool> Server::Reply(const std::shared_ptr<Conn>& conn, const Request& request,
                                    bool body_pending, http::status status, std::string_view text) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body().reserve(text.size() + 1);
  response.body().append(text);
  response.body().push_back('\n');
  response.prepare_payload();
  const bool keep = request.keep_alive() && !body_pending && !shutting_down_;
  response.keep_alive(keep);
  http::response_serializer<http::string_body> writer{response};
  if (co_await WriteNow(conn->client, writer)) co_return false;
  if (body_pending) co_await Linger(conn);
  co_return keep;
}

asio::awaitable<void> Server::Linger(const std::shared_ptr<Conn>& conn) {
  boost::system::error_code ignored;
  conn->client.shutdown(tcp::socket::shutdown_send, ignored);
  conn->Arm(kLingerTime, Conn::OnExpiry::kCloseClient);
  std::array<char, 4096> sink;
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await conn->client.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    total += n;
  }
  conn->Disarm();
}

asio::awaitable<boost::system::error_code> Server::Connect(const std::shared_ptr<Conn>& conn,
                                                           const Proxy::Vetted& vetted, bool request_body) {
  // The client is gone (its slot was reclaimed, or serving finished) while the request
  // waited for its lookup: nobody to dial for.
  if (!conn->client.is_open()) co_return asio::error::operation_aborted;
  const tcp::endpoint endpoint(ToAsio(vetted.address), vetted.port);
  boost::system::error_code ec;
  conn->upstream.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  // A request that is one write needs no Nagle exemption; a header followed by body
  // pieces does.
  if (request_body) conn->upstream.set_option(tcp::no_delay(true), ec);
  conn->upstream.non_blocking(true, ec);
  conn->Arm(proxy_.options().limits.connect, Conn::OnExpiry::kCloseUpstream);
  std::tie(ec) = co_await conn->upstream.async_connect(endpoint, kTuple);
  const bool timed_out = conn->expired();
  conn->Disarm();
  if (timed_out) co_return asio::error::timed_out;
  co_return ec;
}

}  // namespace kesto::network::serving
