#pragma once
// A small HTTP/1.1 server on loopback (Boost.Beast, plain HTTP) for the tests of HTTP
// clients on every platform: each request is answered as the test's handler says, which
// may also hold the answer back, send it in pieces, close the connection or reset it.
//
// Each connection is served by a thread of its own, so a held answer does not stop the
// others. The destructor ends every connection (held ones too) and joins the threads.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kesto::testing {

class ScriptedHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The values of the header name (compared without case), in order.
    std::vector<std::string> Header(std::string_view name) const;
  };

  struct Reply {
    // Where the answer stops and waits until Release() or the server's end.
    enum class Hold { kNone, kBeforeHead, kAfterFirstPiece };
    // What follows the answer: the connection stays for the next request, is closed, or
    // is reset (an RST, no orderly close).
    enum class End { kKeepAlive, kClose, kReset };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> pieces;         // the body, each piece written on its own
    std::optional<uint64_t> content_length;  // announced length; default: the pieces' sum
    bool head = true;                        // false: no answer at all, only the End
    Hold hold = Hold::kNone;
    End end = End::kKeepAlive;
  };

  using Handler = std::function<Reply(const Request&)>;

  // Listens on host (127.0.0.1, or "::1") and port (0: a free one); fails the calling test
  // when it cannot.
  explicit ScriptedHttpServer(Handler handler, std::string host = "127.0.0.1", uint16_t port = 0);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // "http://127.0.0.1:<port>" (the host in brackets for IPv6); empty when listening failed.
  const std::string& origin() const { return origin_; }
  uint16_t port() const { return port_; }

  // Every request read so far, in order.
  std::vector<Request> requests() const;
  // How many connections were accepted.
  size_t connections() const;

  // Blocks until an answer is held (or a minute passes); true when one is.
  bool WaitHeld();
  // Lets every held answer, and every later one, go on.
  void Release();

 private:
  struct Listener;
  void Accept();
  void Serve(size_t index);

  Handler handler_;  // called on the connection threads; the test's to make thread-safe
  std::unique_ptr<Listener> listener_;
  std::string origin_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;        // signalled when held_, released_ or stopping_ change
  std::vector<Request> requests_;     // guarded by mu_
  size_t connections_ = 0;            // guarded by mu_
  size_t held_ = 0;                   // guarded by mu_: answers waiting now
  bool released_ = false;             // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_: one per connection; joined by the destructor
  std::thread accepting_;             // owned by the constructor and destructor
};

// Whether a listener can be opened on host (say "::1": a machine may lack IPv6 loopback).
bool CanListenOn(const std::string& host);

// A loopback TCP port on which nothing listens (bound once, then closed).
uint16_t ClosedLoopbackPort();

}  // namespace kesto::testing
