#pragma once
// Real servers and clients on loopback for the proxy's tests: the proxy serving in a
// thread, HTTP, echo and TLS upstreams on Boost.Asio, libcurl as the browser, and a raw
// socket client for requests that a browser would never send.

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "network/make_policy.h"
#include "network/proxy/internal/asio.h"
#include "network/proxy/serve.h"
#include "network/running_proxy.h"

namespace kesto::network::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using UpstreamRequest = http::request<http::string_body>;
using UpstreamResponse = http::response<http::string_body>;

// An HTTP/1.1 server whose answers a test writes; it records every request it received.
class HttpUpstream {
 public:
  struct Answer {
    UpstreamResponse response;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool never = false;                  // never answer (hold the connection)
  };
  using Handler = std::function<Answer(const UpstreamRequest&)>;

  // Listens on an allowed port of a random loopback address.
  explicit HttpUpstream(Handler handler);
  ~HttpUpstream();
  HttpUpstream(const HttpUpstream&) = delete;
  HttpUpstream& operator=(const HttpUpstream&) = delete;

  const tcp::endpoint& endpoint() const { return endpoint_; }
  // "127.a.b.c:port"
  std::string authority() const { return EndpointText(endpoint_); }
  std::string url(std::string_view path = "/") const { return "http://" + authority() + std::string(path); }
  std::vector<UpstreamRequest> requests() const;

  struct State;  // shared with the connections' coroutines

 private:
  std::shared_ptr<State> state_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::endpoint endpoint_;
  std::thread thread_;
};

// A TCP server that echoes what it receives, with an optional greeting first; it counts
// the connections that saw the client's end of stream.
class EchoUpstream {
 public:
  explicit EchoUpstream(std::string greeting = {});
  ~EchoUpstream();
  EchoUpstream(const EchoUpstream&) = delete;
  EchoUpstream& operator=(const EchoUpstream&) = delete;

  const tcp::endpoint& endpoint() const { return endpoint_; }
  std::string authority() const { return EndpointText(endpoint_); }
  int accepted() const;
  int ended() const;  // connections whose peer closed or reset
  // Waits until ended() reaches n; false after timeout.
  bool WaitEnded(int n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::endpoint endpoint_;
  std::thread thread_;
};

// Sends a greeting and then closes its side, at once after accepting.
class GreetAndCloseUpstream {
 public:
  explicit GreetAndCloseUpstream(std::string greeting);
  ~GreetAndCloseUpstream();
  GreetAndCloseUpstream(const GreetAndCloseUpstream&) = delete;
  GreetAndCloseUpstream& operator=(const GreetAndCloseUpstream&) = delete;
  const tcp::endpoint& endpoint() const { return endpoint_; }
  std::string authority() const { return EndpointText(endpoint_); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::endpoint endpoint_;
  std::thread thread_;
};

// Reads the head of a request, then sends the pieces given, waiting gap before each, and
// then nothing more: it holds the connection until the proxy closes it, and counts the
// connections so closed. No pieces: it never answers. The server for bodies that stall
// (or only trickle) on their way from the upstream, and for requests whose body stalls.
class StallUpstream {
 public:
  explicit StallUpstream(std::vector<std::string> pieces, std::chrono::milliseconds gap = {});
  ~StallUpstream();
  StallUpstream(const StallUpstream&) = delete;
  StallUpstream& operator=(const StallUpstream&) = delete;
  std::string url() const { return "http://" + EndpointText(endpoint_) + "/"; }
  // Waits until the proxy has closed n connections; false after timeout.
  bool WaitClosed(int n, std::chrono::milliseconds timeout) const;
  // Waits until the heads of n requests have come; false after timeout.
  bool WaitHeads(int n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::endpoint endpoint_;
  std::thread thread_;
};

// An HTTPS server with the given certificate that answers every request "tls ok".
class TlsUpstream {
 public:
  TlsUpstream(const std::string& cert_file, const std::string& key_file);
  ~TlsUpstream();
  TlsUpstream(const TlsUpstream&) = delete;
  TlsUpstream& operator=(const TlsUpstream&) = delete;
  const tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  tcp::endpoint endpoint_;
};

// One request through the proxy with libcurl.
struct Fetched {
  std::string error;  // curl's error text, empty on success
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;
  // The first value of a header (name without regard to case), nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

struct FetchOptions {
  std::string method;                // empty: GET, or POST when body is set
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  bool chunked = false;  // send the body with chunked framing
  std::string ca_file;   // trust for https URLs
  bool head = false;
  std::string http_version = "1.1";  // "1.0" or "1.1"
};

Fetched Fetch(const std::string& proxy_address, const std::string& url, const FetchOptions& options = {});

// A blocking socket for hand-written bytes: a client of the proxy, or (RawUpstream::Accept)
// the upstream end of one of its connections.
class RawClient {
 public:
  explicit RawClient(const std::string& address);
  // Sends bytes; false when the connection refused them.
  bool Send(std::string_view bytes);
  // Reads one response with its body (none for HEAD/CONNECT answers of 200).
  std::optional<UpstreamResponse> ReadResponse(bool head_or_connect = false);
  // Reads exactly n bytes of raw stream; what arrived when the stream ended early.
  std::string ReadExactly(size_t n);
  // Reads until the peer closes; what arrived. Gives up after timeout.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads up to the end of a message head ("\r\n\r\n", included); what arrived when the
  // stream ended first.
  std::string ReadHead();
  // True when the peer has closed (a read sees the end or an error) within timeout.
  bool ClosedWithin(std::chrono::milliseconds timeout);
  void ShutdownSend();
  tcp::socket& socket() { return socket_; }

 private:
  friend class RawUpstream;
  RawClient() = default;  // unconnected, for RawUpstream::Accept

  asio::io_context io_;
  tcp::socket socket_{io_};
  std::string pending_;  // read but not yet consumed
};

// A listener on an allowed port of a random loopback address whose connections the test
// serves itself, byte by byte, on its own thread: the upstream of a body whose every piece
// the test paces (a proxy whose clock the test moves must have passed each byte on before
// the clock moves again).
class RawUpstream {
 public:
  RawUpstream();
  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;
  std::string authority() const { return EndpointText(endpoint_); }
  std::string url() const { return "http://" + authority() + "/"; }
  // The next connection, waited for up to timeout; nullptr after it.
  std::unique_ptr<RawClient> Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::endpoint endpoint_;
};

}  // namespace kesto::network::testing
