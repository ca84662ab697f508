/*
 * Serves scripted HTTP answers with blocking Asio and Beast calls, so the io_context is never run.
 * One thread in Accept stores each new socket and starts a Serve thread for it, which reads a
 * request, records it, asks the handler and writes the reply, until an error or the reply's End
 * closes the connection. The threads and the test share their state under mu_, and held answers
 * wait on cv_ for Release or the destructor. Shutdown joins the accepting thread first, then the
 * connection threads.
 */
#include "support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>

#include "support/stop_socket.h"

namespace kesto::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 may
    // have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ScriptedHttpServer::Request::Header(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (EqualNoCase(key, name)) out.push_back(value);
  }
  return out;
}

// The sockets, made and closed under the server's mu_; reads and writes run outside it
// on the connection's own thread, and the destructor's StopSocket wakes them.
struct ScriptedHttpServer::Listener {
  // Declared first so that it is destroyed last, after the acceptor and sockets that refer to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // guarded by the server's mu_; null once closed
};

ScriptedHttpServer::ScriptedHttpServer(Handler handler, std::string host, uint16_t port)
    : handler_(std::move(handler)), listener_(std::make_unique<Listener>()) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  tcp::endpoint endpoint(address, port);
  // Each step runs only if the earlier ones succeeded, so ec keeps the first error. On failure
  // port_ stays 0, origin_ stays empty and no thread starts.
  if (!ec) listener_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) listener_->acceptor.bind(endpoint, ec);
  if (!ec) listener_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ADD_FAILURE() << "cannot listen on " << host << ": " << ec.message();
    return;
  }
  // Read back from the socket, because a requested port of 0 lets the system choose one.
  port_ = listener_->acceptor.local_endpoint().port();
  origin_ = "http://" + (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port_);
  accepting_ = std::thread([this] { Accept(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a thread in hold() cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
    cv_.notify_all();
    for (auto& socket : listener_->sockets) {
      if (!socket) continue;
      StopSocket(*socket);
      // Drops only the list's reference; the connection's thread still has its own, and finish()
      // takes the null as a sign to leave the socket alone.
      socket = nullptr;  // its thread closes nothing more
    }
  }
  // Not joinable when the constructor failed to listen, and then there is no accept to wake.
  if (accepting_.joinable()) {
    // A connection of its own wakes the blocked accept, which then sees stopping_.
    boost::system::error_code ignored;
    tcp::socket wake(listener_->io);
    static_cast<void>(wake.connect(listener_->acceptor.local_endpoint(), ignored));
    accepting_.join();
  }
  // No thread is added once the accepting thread is gone.
  for (std::thread& thread : threads_) thread.join();
}

void ScriptedHttpServer::Accept() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(listener_->io);
    boost::system::error_code ec;
    static_cast<void>(listener_->acceptor.accept(*socket, ec));
    // Taken only after accept returns, so a blocked accept never keeps others from mu_.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (ec) continue;
    ++connections_;
    listener_->sockets.push_back(std::move(socket));
    // Stays valid for the connection's whole life: entries are set to null but never erased.
    const size_t index = listener_->sockets.size() - 1;
    threads_.emplace_back([this, index] { Serve(index); });
  }
}

void ScriptedHttpServer::Serve(size_t index) {
  std::shared_ptr<tcp::socket> socket;
  {
    std::lock_guard lock(mu_);
    // Copying the pointer keeps the socket alive even after the destructor has cleared its entry.
    socket = listener_->sockets[index];
  }
  if (!socket) return;  // the server stopped before this thread began
  // Holds until Release() or the server's end; false at the end.
  const auto hold = [this] {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    // released_ is never set back, so after Release() a later hold passes straight through.
    // stopping_ wins over it: the result is false if both are set.
    cv_.wait(lock, [this] { return released_ || stopping_; });
    --held_;
    return !stopping_;
  };
  // Closes under mu_, so that the close and the destructor's StopSocket cannot run on the same
  // socket at once.
  const auto finish = [&](Reply::End end) {
    std::lock_guard lock(mu_);
    if (listener_->sockets[index] == nullptr) return;  // stopped by the destructor
    boost::system::error_code ignored;
    // Lingering for zero seconds makes close discard unsent data and send an RST.
    if (end == Reply::End::kReset)
      static_cast<void>(socket->set_option(asio::socket_base::linger(true, 0), ignored));
    static_cast<void>(socket->close(ignored));
    listener_->sockets[index] = nullptr;
  };

  // Outlives the single request, because a read may take in bytes of the next one, which the next
  // parser then needs.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A body over 64 MiB makes the read fail, which ends the connection without an answer.
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(*socket, buffer, parser, ec);
    if (ec) return finish(Reply::End::kClose);
    const auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = message.body();
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test can look at a request whose answer is still
      // held.
      requests_.push_back(request);
    }

    // Called without mu_, so the handler may itself call requests() or Release().
    const Reply reply = handler_(request);
    if (reply.hold == Reply::Hold::kBeforeHead && !hold()) return finish(Reply::End::kClose);
    if (reply.head) {
      uint64_t length = 0;
      for (const std::string& piece : reply.pieces) length += piece.size();
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      // Pieces "abc" and "de" announce 5; a content_length of 10 announces 10 while still sending
      // 5, which gives the client a body cut short.
      head += "Content-Length: " + std::to_string(reply.content_length.value_or(length)) + "\r\n";
      if (reply.end != Reply::End::kKeepAlive) head += "Connection: close\r\n";
      head += "\r\n";
      asio::write(*socket, asio::buffer(head), ec);
      for (size_t i = 0; !ec && i < reply.pieces.size(); ++i) {
        asio::write(*socket, asio::buffer(reply.pieces[i]), ec);
        // Sits inside the loop, so a reply without pieces is not held here.
        if (i == 0 && reply.hold == Reply::Hold::kAfterFirstPiece && !hold())
          return finish(Reply::End::kClose);
      }
      if (ec) return finish(Reply::End::kClose);
    }
    // With head false and kKeepAlive nothing is sent, and the loop reads the next request.
    if (reply.end != Reply::End::kKeepAlive) return finish(reply.end);
  }
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedHttpServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool ScriptedHttpServer::WaitHeld() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::minutes(1), [this] { return held_ > 0; });
}

void ScriptedHttpServer::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool CanListenOn(const std::string& host) {
  asio::io_context io;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  tcp::acceptor acceptor(io);
  // Port 0 avoids a clash with ports in use, so the outcome depends on the address itself.
  const tcp::endpoint endpoint(address, 0);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  return !ec;
}

uint16_t ClosedLoopbackPort() {
  asio::io_context io;
  // This constructor opens, binds and listens in one step, and throws on failure instead of
  // setting an error code.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace kesto::testing
