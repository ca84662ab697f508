// The proxy's HTTP server: one thread runs every connection as a coroutine on one
// io_context, so the connections share no locks; work that may block (name lookups, the
// OnBlock callback) runs on a small thread pool and hands its answer back.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "network/asio.h"
#include "network/gunzip.h"
#include "network/hop_headers.h"
#include "network/hostport.h"
#include "network/proxy.h"
#include "network/relay.h"
#include "network/target.h"

namespace kesto::network {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::nanoseconds;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Request = http::request<http::buffer_body>;

// Body bytes move through buffers of this size, taken from a pool only while a body flows.
constexpr size_t kBodyBuffer = 64 * 1024;
// An upstream response header larger than this fails the exchange (502).
constexpr uint32_t kMaxResponseHeaderBytes = 1024 * 1024;
// Threads for the work that may block: lookups (bounded by their deadline) and OnBlock.
constexpr size_t kBlockingThreads = 16;
// After an error answer to a request whose body was not read, the body is read and
// dropped for this long (and up to this much) before the connection closes, so that
// closing does not reset the connection under the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A chunk-size line (with its extensions) or a trailer line longer than this is refused
// as malformed instead of being buffered without end.
constexpr size_t kMaxFramingLine = 64 * 1024;

constexpr std::string_view kBodyBusy = "proxy busy";
constexpr std::string_view kBodyBadTarget = "HTTP proxy requires absolute http URL or CONNECT";
constexpr std::string_view kBodyBlocked = "Kesto: connection blocked";
constexpr std::string_view kBodyUpstream = "upstream failed";

bool IsLoopback(const Addr& raw) {
  const Addr address = raw.Unmap();
  if (address.is4()) return (address.v4() >> 24) == 127;
  if (address.is6()) return address.high64() == 0 && address.low64() == 1;
  return false;
}

asio::ip::address ToAsio(const Addr& address) {
  if (address.is4()) return asio::ip::address_v4(address.v4());
  asio::ip::address_v6::bytes_type bytes;
  const auto& raw = address.bytes16();
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
      ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
      ec == asio::error::would_block) {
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

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The writes below first try without waiting, on sockets in non-blocking mode: a socket
// that takes the bytes at once (the usual case) then costs no round through the event
// loop. What it does not take is written asynchronously.

// Writes what the serializer has (all of a message, or up to the next body piece).
template <typename Serializer>
asio::awaitable<boost::system::error_code> WriteNow(tcp::socket& socket, Serializer& serializer) {
  boost::system::error_code ec;
  http::write(socket, serializer, ec);
  if (WouldBlock(ec)) std::tie(ec, std::ignore) = co_await http::async_write(socket, serializer, kTuple);
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

template <typename Serializer>
asio::awaitable<boost::system::error_code> WriteHeaderNow(tcp::socket& socket, Serializer& serializer) {
  boost::system::error_code ec;
  http::write_header(socket, serializer, ec);
  if (WouldBlock(ec)) std::tie(ec, std::ignore) = co_await http::async_write_header(socket, serializer, kTuple);
  co_return ec;
}

asio::awaitable<boost::system::error_code> WriteBytesNow(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  const size_t written = asio::write(socket, asio::buffer(bytes), ec);
  if (WouldBlock(ec)) {
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(bytes.substr(written)), kTuple);
  }
  co_return ec;
}

class Server;

// One client connection, shared by the coroutines that serve it (one while it serves
// requests, two pumps once it carries a tunnel). Its deadline is watched by the server's
// sweep, so arming and disarming cost no system call.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kWaiting, kBusy, kTunnel };
  enum class OnExpiry { kCloseClient, kCloseUpstream, kCloseBoth };

  Conn(Server& server, tcp::socket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One deadline at a time: Arm replaces the previous one.
  void Arm(nanoseconds after, OnExpiry action) {
    expired_ = false;
    deadline_ = Clock::now() + after;
    action_ = action;
  }
  void Disarm() { deadline_ = Clock::time_point::max(); }
  // The last armed deadline passed (and closed what it was armed to close).
  bool expired() const { return expired_; }

  // Called by the sweep: closes what the deadline was armed to close once it has passed.
  void ExpireIfDue(Clock::time_point now) {
    if (now < deadline_) return;
    Disarm();
    expired_ = true;
    if (action_ != OnExpiry::kCloseUpstream) CloseClient();
    if (action_ != OnExpiry::kCloseClient) CloseUpstream();
  }

  void CloseClient() {
    boost::system::error_code ignored;
    client.close(ignored);
  }
  void CloseUpstream() {
    boost::system::error_code ignored;
    upstream.close(ignored);
  }
  void CloseAll() {
    CloseClient();
    CloseUpstream();
  }

  // A tunnel pump ended: the first end closes both sides (no half-close), which ends the
  // other pump.
  void PumpDone() {
    if (++pumps_done_ == 1) {
      Disarm();
      CloseAll();
    }
  }

  Phase phase = Phase::kWaiting;
  tcp::socket client;
  tcp::socket upstream;
  std::optional<Proxy::Slot> tunnel_slot;  // held for the life of a tunnel

 private:
  Server& server_;
  std::list<Conn*>::iterator position_;
  Clock::time_point deadline_ = Clock::time_point::max();
  OnExpiry action_ = OnExpiry::kCloseClient;
  bool expired_ = false;
  int pumps_done_ = 0;
};

// Body buffers, reused: an exchange takes one while a body flows and gives it back.
class BufferPool {
 public:
  class Lease {
   public:
    Lease(BufferPool* pool, std::unique_ptr<char[]> data) : pool_(pool), data_(std::move(data)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (data_ != nullptr) pool_->Return(std::move(data_));
    }
    char* get() const { return data_.get(); }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> data_;
  };

  Lease Take() {
    if (free_.empty()) return Lease(this, std::make_unique_for_overwrite<char[]>(kBodyBuffer));
    std::unique_ptr<char[]> data = std::move(free_.back());
    free_.pop_back();
    return Lease(this, std::move(data));
  }

 private:
  // Beyond this many idle buffers, returned ones are freed.
  static constexpr size_t kKeep = 32;
  void Return(std::unique_ptr<char[]> data) {
    if (free_.size() < kKeep) free_.push_back(std::move(data));
  }
  std::vector<std::unique_ptr<char[]>> free_;
};

// Where the bytes of one message body come from: for a length or an end of stream, the
// socket directly (after what the header read left in the buffer); for chunked framing,
// Beast's parser.
template <bool isRequest>
struct BodySource {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  http::parser<isRequest, http::buffer_body>& parser;
  bool chunked = false;
  std::optional<uint64_t> remaining;  // the length still to come (raw framing)
  bool finished = false;

  BodySource(tcp::socket& s, beast::flat_buffer& b, http::parser<isRequest, http::buffer_body>& p)
      : socket(s), buffer(b), parser(p), chunked(p.chunked()) {
    if (p.content_length()) remaining = *p.content_length();
    // A request without length or chunked framing has no body; a response without them
    // runs to the end of the stream.
    if (isRequest && !chunked && !remaining) remaining = 0;
    finished = remaining && *remaining == 0;
  }
};

struct Piece {
  boost::system::error_code error;
  size_t size = 0;
};

// A malformed message (as opposed to a connection that closed, broke or timed out): the
// parser's own errors other than an early end.
bool Malformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The bytes the chunk parser left unconsumed while it waits for more: the unfinished line
// of a chunk size or a trailer. Such a line ends in CRLF; a line feed without its carriage
// return is never taken for an end of line by the parser, which would wait for one for
// ever, so it is refused here.
bool BareLineFeed(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view text(static_cast<const char*>(data.data()), data.size());
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

template <bool isRequest>
asio::awaitable<Piece> ReadPiece(BodySource<isRequest>& source, char* out, size_t capacity) {
  Piece piece;
  if (source.finished) co_return piece;
  if (source.chunked) {
    // The parser is fed by hand rather than by Beast's read, which waits inside for the
    // end of a framing line: a line that never ends properly is seen here instead.
    auto& body = source.parser.get().body();
    body.data = out;
    body.size = capacity;
    boost::system::error_code ec;
    while (!source.parser.is_done()) {
      if (source.buffer.size() > 0) {
        const size_t used = source.parser.put(source.buffer.data(), ec);
        source.buffer.consume(used);
        if (ec == http::error::need_buffer) {  // the piece is full
          ec = {};
          break;
        }
        if (ec && ec != http::error::need_more) break;
        if (!ec && used > 0) continue;
        ec = {};
        if (BareLineFeed(source.buffer) || source.buffer.size() > kMaxFramingLine) {
          ec = http::error::bad_chunk;
          break;
        }
      }
      if (body.size < capacity) break;  // hand on what there is before waiting for more
      auto [read_ec, n] = co_await source.socket.async_read_some(source.buffer.prepare(kBodyBuffer), kTuple);
      source.buffer.commit(n);
      if (read_ec == asio::error::eof) {
        ec = http::error::partial_message;
        break;
      }
      if (read_ec) {
        ec = read_ec;
        break;
      }
    }
    piece.error = ec;
    piece.size = capacity - body.size;
    source.finished = !ec && source.parser.is_done();
    co_return piece;
  }
  size_t want = capacity;
  if (source.remaining) want = static_cast<size_t>(std::min<uint64_t>(want, *source.remaining));
  if (source.buffer.size() > 0) {
    piece.size = asio::buffer_copy(asio::buffer(out, want), source.buffer.data());
    source.buffer.consume(piece.size);
  } else {
    auto [ec, n] = co_await source.socket.async_read_some(asio::buffer(out, want), kTuple);
    if (ec == asio::error::eof && !source.remaining) {
      source.finished = true;  // the end of a body that runs to the end of the stream
      co_return piece;
    }
    if (ec) {
      piece.error = ec;
      co_return piece;
    }
    piece.size = n;
  }
  if (source.remaining) {
    *source.remaining -= piece.size;
    source.finished = *source.remaining == 0;
  }
  co_return piece;
}

class Server {
 public:
  Server(Proxy& proxy, const ServeOptions& options)
      : proxy_(proxy), options_(options), pool_(kBlockingThreads), sweep_interval_(SweepInterval(proxy, options)) {
    auto [ctx, cancel] = Context().WithCancel();
    request_ctx_ = std::move(ctx);
    cancel_requests_ = std::move(cancel);
  }
  ~Server() { alive_ = false; }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Error Run(const Context& ctx, const tcp::endpoint& endpoint, std::string_view listen_text);

  asio::io_context& io() { return io_; }

  std::list<Conn*>::iterator Register(Conn* conn) { return conns_.insert(conns_.end(), conn); }
  void Unregister(std::list<Conn*>::iterator position) {
    if (!alive_) return;
    conns_.erase(position);
    MaybeFinish();
  }

 private:
  // Deadlines are checked this often: a tenth of the shortest limit, at most 100 ms.
  static nanoseconds SweepInterval(const Proxy& proxy, const ServeOptions& options) {
    nanoseconds shortest = std::min({options.read_header_timeout, options.idle_timeout, proxy.limits.connect,
                                     proxy.limits.response_header, proxy.limits.tunnel,
                                     nanoseconds(kLingerTime)});
    return std::clamp<nanoseconds>(shortest / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> Sweep();
  asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  // Reads one request and serves it; false when the connection is to end.
  asio::awaitable<bool> ServeRequest(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer);
  asio::awaitable<bool> Handle(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                               http::request_parser<http::buffer_body>& parser);
  asio::awaitable<bool> Forward(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                http::request_parser<http::buffer_body>& parser, const AbsoluteTarget& target,
                                const Proxy::Vetted& vetted);
  asio::awaitable<bool> Exchange(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                 http::request_parser<http::buffer_body>& parser, const AbsoluteTarget& target,
                                 const Proxy::Vetted& vetted);
  asio::awaitable<bool> Tunnel(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                               const Request& request, const Proxy::Vetted& vetted, Proxy::Slot slot);
  asio::awaitable<boost::system::error_code> Connect(const std::shared_ptr<Conn>& conn, const Proxy::Vetted& vetted,
                                                     bool request_body);
  asio::awaitable<bool> Reply(const std::shared_ptr<Conn>& conn, const Request& request, bool body_pending,
                              http::status status, std::string_view text);
  asio::awaitable<void> Linger(const std::shared_ptr<Conn>& conn);

  // Runs fn on the blocking pool and resumes the awaiting coroutine on the server's
  // thread with its result.
  template <typename Fn>
  auto RunBlocking(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [this](auto handler, Fn f) {
          asio::post(pool_, [handler = std::move(handler), f = std::move(f)]() mutable {
            R result = f();
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
  }

  void BeginShutdown();
  void MaybeFinish();
  void Finish();

  Proxy& proxy_;
  const ServeOptions& options_;
  bool alive_ = true;
  std::list<Conn*> conns_;  // every live connection, tunnels included
  asio::io_context io_{1};
  asio::thread_pool pool_;
  tcp::acceptor acceptor_{io_};
  asio::steady_timer accept_pause_{io_};
  asio::steady_timer grace_{io_};
  asio::steady_timer sweep_{io_};
  nanoseconds sweep_interval_;
  BufferPool buffers_;
  std::string listen_text_;
  bool shutting_down_ = false;
  bool finished_ = false;
  Error failure_;
  Context request_ctx_;  // lookups run under it; cancelled when serving finishes
  CancelScope cancel_requests_;
};

Conn::Conn(Server& server, tcp::socket socket)
    : client(std::move(socket)), upstream(server.io()), server_(server) {
  position_ = server_.Register(this);
}

Conn::~Conn() { server_.Unregister(position_); }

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

  asio::co_spawn(io_, Accept(), [](const std::exception_ptr&) {});
  asio::co_spawn(io_, Sweep(), [](const std::exception_ptr&) {});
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
    auto conn = std::make_shared<Conn>(*this, std::move(socket));
    asio::co_spawn(io_, Session(std::move(conn)), [](const std::exception_ptr&) {});
  }
}

asio::awaitable<void> Server::Sweep() {
  while (!finished_) {
    sweep_.expires_after(sweep_interval_);
    co_await sweep_.async_wait(kTuple);
    const auto now = Conn::Clock::now();
    for (Conn* conn : conns_) conn->ExpireIfDue(now);
  }
}

void Server::BeginShutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  accept_pause_.cancel();
  for (Conn* conn : conns_) {
    if (conn->phase == Conn::Phase::kWaiting) conn->CloseAll();
  }
  grace_.expires_after(options_.shutdown_grace);
  grace_.async_wait([this](const boost::system::error_code& ec) {
    // Out of time: cut what is still in progress.
    if (!ec) Finish();
  });
  MaybeFinish();
}

void Server::MaybeFinish() {
  if (!shutting_down_ || finished_) return;
  for (const Conn* conn : conns_) {
    if (conn->phase != Conn::Phase::kTunnel) return;
  }
  // Only tunnels are left; they are not waited for, and Serve does not outlive them.
  Finish();
}

void Server::Finish() {
  if (finished_) return;
  finished_ = true;
  grace_.cancel();
  sweep_.cancel();
  for (Conn* conn : conns_) conn->CloseAll();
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
    if (!co_await ServeRequest(conn, buffer)) co_return;
  }
}

asio::awaitable<bool> Server::ServeRequest(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  // The header is usually there whole once the connection was readable.
  boost::system::error_code ec;
  http::read_header(conn->client, buffer, parser, ec);
  if (WouldBlock(ec)) std::tie(ec, std::ignore) = co_await http::async_read_header(conn->client, buffer, parser, kTuple);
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
                                     http::request_parser<http::buffer_body>& parser) {
  const Request& request = parser.get();
  std::optional<Proxy::Slot> slot = proxy_.TryAdmit();
  if (!slot) co_return co_await Reply(conn, request, BodyPending(parser), http::status::service_unavailable, kBodyBusy);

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
    auto [bounded, bound_scope] = request_ctx_.WithTimeout(proxy_.limits.lookup);
    auto finish = [this, host, port, ctx = bounded] { return proxy_.FinishResolve(ctx, host, port); };
    vetted = co_await RunBlocking(std::move(finish));
  }
  if (!vetted.error.ok()) {
    if (proxy_.OnBlock) {
      auto report = [this, host = vetted.host, reason = vetted.error.text()] {
        try {
          proxy_.OnBlock(host, reason);
        } catch (...) {
          // The callback's own failure must not take the server down; the refusal stands.
        }
        return true;
      };
      co_await RunBlocking(std::move(report));
    }
    co_return co_await Reply(conn, request, BodyPending(parser), http::status::forbidden, kBodyBlocked);
  }

  if (connect) co_return co_await Tunnel(conn, buffer, request, vetted, std::move(*slot));
  co_return co_await Forward(conn, buffer, parser, *target, vetted);
}

asio::awaitable<bool> Server::Reply(const std::shared_ptr<Conn>& conn, const Request& request, bool body_pending,
                                    http::status status, std::string_view text) {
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
  const tcp::endpoint endpoint(ToAsio(vetted.address), vetted.port);
  boost::system::error_code ec;
  conn->upstream.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  // A request that is one write needs no Nagle exemption; a header followed by body
  // pieces does.
  if (request_body) conn->upstream.set_option(tcp::no_delay(true), ec);
  conn->upstream.non_blocking(true, ec);
  conn->Arm(proxy_.limits.connect, Conn::OnExpiry::kCloseUpstream);
  std::tie(ec) = co_await conn->upstream.async_connect(endpoint, kTuple);
  const bool timed_out = conn->expired();
  conn->Disarm();
  if (timed_out) co_return asio::error::timed_out;
  co_return ec;
}

asio::awaitable<bool> Server::Tunnel(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                     const Request& request, const Proxy::Vetted& vetted, Proxy::Slot slot) {
  if (const boost::system::error_code ec = co_await Connect(conn, vetted, true); ec) {
    conn->CloseUpstream();
    co_return co_await Reply(conn, request, false, http::status::bad_gateway, kBodyUpstream);
  }
  // The connection is taken over: from here on it is no longer an HTTP connection, and
  // shutting down does not wait for it.
  conn->phase = Conn::Phase::kTunnel;
  conn->tunnel_slot.emplace(std::move(slot));
  conn->Arm(proxy_.limits.tunnel, Conn::OnExpiry::kCloseBoth);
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

  asio::co_spawn(
      io_,
      [conn, early = std::move(early)]() mutable -> asio::awaitable<void> {
        if (!early.empty()) {
          auto [write_ec, written] = co_await asio::async_write(conn->upstream, asio::buffer(early), kTuple);
          std::string().swap(early);
          if (write_ec) {
            conn->PumpDone();
            co_return;
          }
        }
        co_await Pump(conn->client, conn->upstream);
        conn->PumpDone();
      },
      [](const std::exception_ptr&) {});
  asio::co_spawn(
      io_,
      [conn]() -> asio::awaitable<void> {
        co_await Pump(conn->upstream, conn->client);
        conn->PumpDone();
      },
      [](const std::exception_ptr&) {});
  co_return false;
}

asio::awaitable<bool> Server::Forward(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                      http::request_parser<http::buffer_body>& parser,
                                      const AbsoluteTarget& target, const Proxy::Vetted& vetted) {
  const bool keep = co_await Exchange(conn, buffer, parser, target, vetted);
  // One upstream connection per request.
  conn->Disarm();
  conn->CloseUpstream();
  co_return keep;
}

asio::awaitable<bool> Server::Exchange(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                       http::request_parser<http::buffer_body>& parser,
                                       const AbsoluteTarget& target, const Proxy::Vetted& vetted) {
  Request& request = parser.get();
  const bool head = request.method() == http::verb::head;
  BodySource<true> request_body(conn->client, buffer, parser);

  // The upstream request: origin form, the client's headers without the hop-by-hop ones,
  // the Host as the client wrote it, and our own framing.
  http::request<http::buffer_body> up;
  up.version(11);
  if (request.method() != http::verb::unknown) {
    up.method(request.method());
  } else {
    up.method_string(request.method_string());
  }
  up.target(target.origin_form);
  for (const auto& field : request.base()) {
    const http::field name = field.name();
    if (name == http::field::host || name == http::field::content_length) continue;
    up.insert(CanonicalHeaderKey(field.name_string()), field.value());
  }
  StripHopHeaders(up.base());
  up.set(http::field::host, target.host_header);
  // Ask for gzip on the client's behalf and hand on the decoded body, unless the client
  // negotiates its own encoding or asks for a range of the encoded bytes.
  const bool requested_gzip =
      !head && up.find(http::field::accept_encoding) == up.end() && up.find(http::field::range) == up.end();
  if (requested_gzip) up.set(http::field::accept_encoding, "gzip");
  up.set(http::field::connection, "close");
  if (parser.content_length()) {
    up.content_length(*parser.content_length());
  } else if (parser.chunked()) {
    up.chunked(true);
  }

  if (const boost::system::error_code ec = co_await Connect(conn, vetted, !request_body.finished); ec) {
    co_return co_await Reply(conn, request, !request_body.finished, http::status::bad_gateway, kBodyUpstream);
  }

  http::request_serializer<http::buffer_body> request_writer{up};
  up.body().data = nullptr;
  up.body().more = !request_body.finished;
  {
    if (co_await WriteHeaderNow(conn->upstream, request_writer)) {
      co_return co_await Reply(conn, request, !request_body.finished, http::status::bad_gateway, kBodyUpstream);
    }
  }

  std::optional<BufferPool::Lease> chunk;
  if (!request_body.finished) {
    const auto expect = request.find(http::field::expect);
    if (expect != request.end() && beast::iequals(expect->value(), "100-continue") && request.version() >= 11) {
      if (co_await WriteBytesNow(conn->client, kContinue)) co_return false;
    }
    chunk.emplace(buffers_.Take());
    while (!request_body.finished) {
      // A client that stops sending its body would hold its place for ever.
      conn->Arm(options_.idle_timeout, Conn::OnExpiry::kCloseClient);
      const Piece piece = co_await ReadPiece(request_body, chunk->get(), kBodyBuffer);
      conn->Disarm();
      if (piece.error && Malformed(piece.error) && !conn->expired()) {
        co_await WriteBytesNow(conn->client, kBadRequest);
        co_await Linger(conn);
        co_return false;
      }
      if (piece.error) co_return false;  // the client's body broke off: nobody to answer
      up.body().data = piece.size > 0 ? chunk->get() : nullptr;
      up.body().size = piece.size;
      up.body().more = !request_body.finished;
      if (co_await WriteNow(conn->upstream, request_writer)) {
        co_return co_await Reply(conn, request, !request_body.finished, http::status::bad_gateway, kBodyUpstream);
      }
    }
  }

  // The response header, skipping interim (1xx) answers.
  beast::flat_buffer upstream_buffer;
  std::optional<http::response_parser<http::buffer_body>> response_parser;
  conn->Arm(proxy_.limits.response_header, Conn::OnExpiry::kCloseUpstream);
  for (;;) {
    response_parser.emplace();
    response_parser->header_limit(kMaxResponseHeaderBytes);
    response_parser->body_limit(boost::none);
    if (head) response_parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(conn->upstream, upstream_buffer, *response_parser, kTuple);
    if (ec) {
      conn->Disarm();
      co_return co_await Reply(conn, request, false, http::status::bad_gateway, kBodyUpstream);
    }
    const unsigned code = response_parser->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }
  conn->Disarm();

  http::response<http::buffer_body>& upstream_response = response_parser->get();
  const unsigned code = upstream_response.result_int();
  http::response<http::buffer_body> response;
  response.version(request.version());
  response.result(code);
  if (http::int_to_status(code) == http::status::unknown) response.reason(upstream_response.reason());
  for (const auto& field : upstream_response.base()) {
    if (field.name() == http::field::transfer_encoding) continue;
    response.insert(CanonicalHeaderKey(field.name_string()), field.value());
  }
  StripHopHeaders(response.base());
  std::optional<Gunzip> gunzip;
  const auto encoding = response.find(http::field::content_encoding);
  if (requested_gzip && encoding != response.end() && beast::iequals(encoding->value(), "gzip")) {
    gunzip.emplace();
    response.erase(http::field::content_encoding);
    response.erase(http::field::content_length);
  }
  const bool no_body = head || code < 200 || code == 204 || code == 304;
  bool close_delimited = false;
  // The length header can also be gone because the upstream named it in Connection; the
  // client must still learn where the body ends.
  const bool length_kept = response.find(http::field::content_length) != response.end();
  if (!no_body && (gunzip || !response_parser->content_length() || !length_kept)) {
    response.erase(http::field::content_length);
    if (request.version() >= 11) {
      response.chunked(true);
    } else {
      close_delimited = true;
    }
  }
  const bool keep = request.keep_alive() && !close_delimited && !shutting_down_;
  response.keep_alive(keep);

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
  while (!cut) {
    // An upstream that stops sending its body is let go after the idle limit; the client
    // then still learns the status.
    conn->Arm(options_.idle_timeout, Conn::OnExpiry::kCloseUpstream);
    const Piece piece = co_await ReadPiece(response_body, chunk->get(), kBodyBuffer);
    conn->Disarm();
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
            conn->upstream, conn->client, *response_body.remaining,
            [&conn, idle] { conn->Arm(idle, Conn::OnExpiry::kCloseBoth); });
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
  if (cut) {
    // The client still learns the status; the missing end of the body tells it the rest.
    if (!response_writer.is_header_done()) co_await WriteHeaderNow(conn->client, response_writer);
    co_return false;
  }
  co_return keep;
}

}  // namespace

const Error& ErrNotLoopback() {
  static const Error error = Error::Sentinel("proxy must bind a literal loopback address");
  return error;
}

Error Serve(const Context& ctx, std::string_view listen_address, Proxy& proxy, const ServeOptions& options) {
  Result<HostPort> split = SplitHostPort(listen_address);
  Addr ip;
  if (!split.ok() || !Addr::TryParse(split->host, &ip) || !ip.zone().empty() || !IsLoopback(ip)) {
    return ErrNotLoopback();
  }
  uint16_t port = 0;
  if (!split->port.empty()) {
    const char* end = split->port.data() + split->port.size();
    const auto [at, ec] = std::from_chars(split->port.data(), end, port);
    if (ec != std::errc() || at != end) {
      return Error::Message("listen tcp " + std::string(listen_address) + ": invalid port");
    }
  }
  try {
    Server server(proxy, options);
    return server.Run(ctx, tcp::endpoint(ToAsio(ip.Unmap()), port), listen_address);
  } catch (const std::exception& e) {
    return Error::Message(std::string("proxy server: ") + e.what());
  }
}

}  // namespace kesto::network
