#pragma once
// The HTTP client that the management client talks to its server with: libcurl on Linux,
// WinHTTP on Windows.
//
// Its settings are fixed, because the server's answers are instructions to the agent:
//  - one limit of 30 seconds for the whole exchange (connecting, sending, waiting, reading);
//  - redirects are refused ("redirects are forbidden"), never followed, so an answer can
//    only come from the configured origin;
//  - certificate chain and host name are checked against the system's trust store (on
//    Linux, SSL_CERT_FILE and SSL_CERT_DIR replace the default file and directory, as the
//    other HTTPS stacks on the platform let them; on Windows, the system's certificate
//    stores); no client certificate, no pinning;
//  - the system's proxy settings are honoured (on Linux the proxy variables HTTPS_PROXY,
//    HTTP_PROXY and NO_PROXY; on Windows the system's proxy configuration), except for
//    loopback hosts, which are always reached directly;
//  - a compressed answer is decoded before the caller sees any of it;
//  - connections are reused between exchanges.
//
// Thread-safe: any number of exchanges may run at once on one HttpClient.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace kesto::client {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<std::string> headers;  // complete "Name: value" lines
  std::string body;                  // sent as it stands; empty: no body
};

// What the caller does with an answer, piece by piece as it arrives.
class ResponseSink {
 public:
  enum class Flow { kMore, kEnough };

  virtual ~ResponseSink() = default;

  // The status of the final answer, once its head has arrived (interim 1xx answers are
  // not shown). An error ends the exchange there, before any of the body is read, and
  // Send returns it.
  virtual Error OnStatus(int status) = 0;

  // One piece of the body, after content decoding. kEnough stops reading: the rest stays
  // unread and the exchange counts as a success. An error ends the exchange with it.
  virtual Result<Flow> OnBody(std::string_view piece) = 0;
};

class HttpClient {
 public:
  static constexpr std::chrono::seconds kTimeout{30};

  static Result<std::unique_ptr<HttpClient>> New();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one exchange and feeds its answer to sink. Fails with the sink's error, with
  // "<method> <url>: redirects are forbidden" for a redirect, with "<method> <url>: "
  // and the context's error once ctx ends (at once, also in the middle of a transfer),
  // or with "<method> <url>: " and the transport's own words otherwise. A transport
  // failure that a later attempt may not meet is of kind ErrorKind::kUnavailable (the
  // server unreachable, the connection dropped) or kTimedOut (the limit above); the end of
  // ctx keeps the context's kind; any other failure is of no kind.
  Error Send(const Context& ctx, const HttpRequest& request, ResponseSink& sink) const;

 private:
  struct Shared;
  friend Result<std::unique_ptr<HttpClient>> NewHttpClient(std::chrono::milliseconds limit);
  explicit HttpClient(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// True when url's host is the name "localhost" (exactly so) or a loopback IP literal
// (IsLoopbackAddress: 127.0.0.0/8, ::1, or IPv4 loopback in IPv4-mapped IPv6 form).
bool IsLoopbackURL(std::string_view url);

}  // namespace kesto::client
