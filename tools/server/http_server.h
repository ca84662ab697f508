#pragma once
// A small HTTP/1.1 server on Boost.Beast: plain HTTP on a loopback address, or HTTPS with
// a certificate chain and key from PEM files. Requests are handed to one handler function
// that answers synchronously; bodies are bounded, idle connections time out.
//
// A request's head (method, target, headers) goes to the admission function first, before
// a byte of its body is read: it may answer at once (an unknown route, a wrong method, a
// missing credential) or set a smaller body limit for that request. A sender that was
// refused never has its body held in memory.
//
// The handler, the admission function and the access log are called from the server's
// worker threads, several at once; they must be thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kesto::tools {

struct ServerRequest {
  std::string method;
  std::string target;                                        // as sent: path and any query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The target without its query.
  std::string_view path() const;
  // The values of every header called name (compared without regard to case), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string file;  // when not empty, the body is this file's content, streamed
  std::vector<std::pair<std::string, std::string>> headers;

  // A JSON body {"error": message} with the given status.
  static ServerResponse Problem(int status, std::string_view message);
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

// What becomes of a request once its head is read.
struct Admission {
  // Set: sent as the answer at once, the body is never read, and the connection closes
  // after it unless the request had no body.
  std::optional<ServerResponse> answer;
  // Otherwise the largest body read for this request (ServerOptions::max_body caps it);
  // a larger one is answered 413.
  size_t max_body = SIZE_MAX;
};
// Given the request without its body (body is empty).
using Admit = std::function<Admission(const ServerRequest& head)>;
// Told of every answered request, after the handler.
using AccessLog = std::function<void(const ServerRequest&, int status)>;

struct ServerOptions {
  // "host:port" with an IP literal ("[::1]:8443" for IPv6) or "localhost"; port 0 picks
  // a free port.
  std::string listen = "127.0.0.1:0";
  // Both or neither: with them the server speaks HTTPS only. Without them it refuses any
  // address but loopback, since the agent speaks plain HTTP to nothing else.
  std::string cert_file;
  std::string key_file;
  size_t max_body = 33'554'432;
  int threads = 4;
  // Empty: every request is admitted with max_body.
  Admit admit;
};

class HttpServer {
 public:
  // Binds, listens and starts the workers. Errors: a bad address, plain HTTP off
  // loopback, an unusable certificate or key, or the bind's own error.
  static Result<std::unique_ptr<HttpServer>> Start(const ServerOptions& options, Handler handler,
                                                   AccessLog log = AccessLog());
  // Stops: no new connections, open ones are dropped, workers joined.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:8080" or "https://[::1]:8443": what a client configures.
  const std::string& origin() const;

  // Stops early; the destructor does the same. Waits for handlers that are running.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesto::tools
