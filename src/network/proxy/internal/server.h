#pragma once
// The proxy's HTTP server: one thread runs every connection as a coroutine on one
// io_context, so the connections share no locks; work that may block (name lookups, the
// on_block callback) runs on a small thread pool and hands its answer back.
//
// The parts: server.cc accepts, reads requests, vets them and shuts down; exchange.cc
// forwards a plain HTTP request (by the rules of forwarding.h); tunnel.cc carries CONNECT.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "network/proxy/internal/asio.h"
#include "network/proxy/internal/conn.h"
#include "network/proxy/internal/http_io.h"
#include "network/proxy/internal/target.h"
#include "network/proxy/proxy.h"
#include "network/proxy/serve.h"

namespace kesto::network::serving {

using Request = http::request<http::buffer_body>;
using RequestParser = http::request_parser<http::buffer_body>;

// The answers that the proxy writes itself.
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
inline constexpr std::string_view kBodyUpstream = "upstream failed";

asio::ip::address ToAsio(const Addr& address);

class Server {
 public:
  Server(Proxy& proxy, const ServeOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on endpoint and serves until ctx ends and shutdown is over.
  Error Run(const Context& ctx, const tcp::endpoint& endpoint, std::string_view listen_text);

 private:
  asio::awaitable<void> Accept();
  asio::awaitable<void> Sweep();
  asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  // Reads one request and serves it; false when the connection is to end.
  asio::awaitable<bool> ServeRequest(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer);
  asio::awaitable<bool> Handle(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                               RequestParser& parser);
  asio::awaitable<bool> Forward(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                RequestParser& parser, const AbsoluteTarget& target,
                                const Proxy::Vetted& vetted);
  asio::awaitable<bool> Exchange(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                                 RequestParser& parser, const AbsoluteTarget& target,
                                 const Proxy::Vetted& vetted);
  // Carries CONNECT; the connection's slot stays with it for the tunnel's life.
  asio::awaitable<bool> Tunnel(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer,
                               const Request& request, const Proxy::Vetted& vetted);
  asio::awaitable<boost::system::error_code> Connect(const std::shared_ptr<Conn>& conn,
                                                     const Proxy::Vetted& vetted, bool request_body);
  asio::awaitable<bool> Reply(const std::shared_ptr<Conn>& conn, const Request& request, bool body_pending,
                              http::status status, std::string_view text);
  asio::awaitable<void> Linger(const std::shared_ptr<Conn>& conn);

  // Runs fn on the blocking pool and resumes the awaiting coroutine on the server's
  // thread with its result; an exception fn throws is thrown there instead.
  template <typename Fn>
  auto RunBlocking(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [this](auto handler, Fn f) {
          asio::post(pool_, [handler = std::move(handler), f = std::move(f)]() mutable {
            std::exception_ptr error;
            R result{};
            try {
              result = f();
            } catch (...) {
              error = std::current_exception();
            }
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
              std::move(handler)(error, std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
  }

  // Starts a coroutine whose exception, if one ends it, goes to the log; with
  // fatal, it also ends serving with an error.
  template <typename Awaitable>
  void Spawn(Awaitable awaitable, std::string_view what, bool fatal = false) {
    asio::co_spawn(io_, std::move(awaitable), [this, what, fatal](const std::exception_ptr& error) {
      if (error) Failed(what, error, fatal);
    });
  }
  void Failed(std::string_view what, const std::exception_ptr& error, bool fatal);

  void BeginShutdown();
  void MaybeFinish();
  void Finish();

  Proxy& proxy_;
  const ServeOptions& options_;
  const std::chrono::nanoseconds sweep_interval_;

  // What the coroutine frames use when they are destroyed (a lease gives its buffer
  // back, a connection leaves the set) is declared before io_, so that it outlives the
  // io_context, whose destruction destroys the frames of coroutines still suspended.
  BufferPool buffers_;
  ConnSet conns_;
  Context request_ctx_;  // lookups run under it; cancelled when serving finishes
  CancelScope cancel_requests_;
  std::string listen_text_;
  bool shutting_down_ = false;
  // Once shutting down: when the requests still in progress are cut (on the proxy's clock).
  ConnSet::Steady::time_point grace_deadline_ = ConnSet::Steady::time_point::max();
  bool finished_ = false;
  Error failure_;

  // The loop and the objects bound to it, destroyed in reverse: the timers and the
  // acceptor, the pool (its threads joined; their answers are posted to io_), then io_.
  asio::io_context io_{1};
  asio::thread_pool pool_;
  tcp::acceptor acceptor_{io_};
  asio::steady_timer accept_pause_{io_};
  asio::steady_timer sweep_{io_};
};

}  // namespace kesto::network::serving
