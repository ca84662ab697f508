/*
 * Runs small scripted upstream servers for a proxy under test and drives the proxy from the client
 * side, through libcurl or over a bare socket. Apart from RawUpstream, a server's constructor
 * listens, records its endpoint, spawns an accept coroutine and then starts one thread to run it;
 * the destructor stops the io_context and joins that thread. A server's coroutines therefore never
 * run in parallel with each other, and a mutex is needed only for what the test's thread reads
 * too. The clients and RawUpstream block in the calling thread, and RawClient carries bytes it has
 * received but not yet handed out from one read to the next.
 */
#include "network/proxy_harness.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <condition_variable>
#include <cstring>
#include <random>

#include "base/hostport.h"

namespace kesto::network::testing {
namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so a closed connection is an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// --- HttpUpstream -------------------------------------------------------------------------

struct HttpUpstream::State {
  // Called on the server's thread with mu not held, so a handler may itself call requests()
  // without a deadlock.
  Handler handler;
  // Guards requests, which the server's thread appends to while a test may be copying it.
  mutable std::mutex mu;
  std::vector<UpstreamRequest> requests;
};

namespace {

// Shares ownership of the state, so a suspended connection does not depend on the order in which
// the server's members are destroyed.
asio::awaitable<void> ServeHttp(tcp::socket socket, std::shared_ptr<HttpUpstream::State> state);

}  // namespace

HttpUpstream::HttpUpstream(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  ListenOnAllowedPort(acceptor_);
  endpoint_ = acceptor_.local_endpoint();
  // Spawned before the thread starts: the pending accept is the work that keeps run() from
  // returning at once.
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
          if (ec) co_return;
          // A coroutine per connection lets the loop accept the next one while a handler's delay
          // or a held connection is still pending.
          asio::co_spawn(io_, ServeHttp(std::move(socket), state_), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpUpstream::~HttpUpstream() {
  // The pending accept would keep run() going forever, so a join without this stop would hang.
  // Connections still suspended are abandoned, not finished.
  io_.stop();
  thread_.join();
}

std::vector<UpstreamRequest> HttpUpstream::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

namespace {

// Answers the requests of one connection in turn: read, record, ask the handler, write. Returning
// destroys the socket, which closes the connection.
asio::awaitable<void> ServeHttp(tcp::socket socket, std::shared_ptr<HttpUpstream::State> state) {
  // Outlives the loop's iterations because a read may take in bytes of the next request; they stay
  // here for the next parser.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser takes a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    // Both limits are set well above Beast's defaults, so that large bodies and heads meant to
    // test the proxy are not refused here first.
    parser.body_limit(64 * 1024 * 1024);
    parser.header_limit(1024 * 1024);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (ec) co_return;
    UpstreamRequest request = parser.release();
    {
      std::lock_guard lock(state->mu);
      // Recorded before the handler runs and before anything is written, so a test that has
      // received an answer finds its request in requests().
      state->requests.push_back(request);
    }
    HttpUpstream::Answer answer = state->handler(request);
    if (answer.never) {
      // Hold the connection until the client goes away.
      char byte;
      co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
      co_return;
    }
    if (answer.delay.count() > 0) {
      // A timer rather than a sleep: sleeping would hold up the other connections on this thread.
      asio::steady_timer timer(socket.get_executor());
      timer.expires_after(answer.delay);
      co_await timer.async_wait(kTuple);
    }
    UpstreamResponse& response = answer.response;
    // Beast writes a version as major times ten plus minor, so 11 is HTTP/1.1. It is settled
    // before keep_alive() below, which picks the Connection header by version.
    if (response.version() == 0) response.version(11);
    const bool keep = request.keep_alive();
    response.keep_alive(keep);
    auto [write_ec, written] = co_await http::async_write(socket, response, kTuple);
    if (write_ec || !keep) co_return;
  }
}

// Sends the greeting, if there is one, then returns what it reads until either direction fails.
// Whichever way the loop ends, the connection is counted in ended once. The lock is taken after
// the last suspension, so it is never held across a co_await.
asio::awaitable<void> Echo(tcp::socket socket, std::string greeting, std::shared_ptr<std::mutex> mu,
                           std::shared_ptr<int> ended, std::shared_ptr<std::condition_variable> cv) {
  if (!greeting.empty()) co_await asio::async_write(socket, asio::buffer(greeting), kTuple);
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    // The n bytes are written in full before the next read, which keeps their order and means that
    // a peer that stops reading its echo also stops being read.
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
    if (write_ec) break;
  }
  std::lock_guard lock(*mu);
  ++*ended;
  cv->notify_all();
}

}  // namespace

// --- EchoUpstream -------------------------------------------------------------------------

struct EchoUpstream::State {
  // The mutex, condition variable and ended count are shared one by one because Echo is handed
  // these three and not the State.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<int> ended = std::make_shared<int>(0);
  // Guarded by *mu. Echo does not touch it, so it needs no shared ownership of its own.
  int accepted = 0;
};

EchoUpstream::EchoUpstream(std::string greeting) : state_(std::make_shared<State>()) {
  ListenOnAllowedPort(acceptor_);
  endpoint_ = acceptor_.local_endpoint();
  asio::co_spawn(
      io_,
      [this, greeting]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
          if (ec) co_return;
          {
            std::lock_guard lock(*state_->mu);
            // Counted before Echo is spawned, so a client that has received any byte from this
            // server is already included in accepted().
            ++state_->accepted;
          }
          asio::co_spawn(io_, Echo(std::move(socket), greeting, state_->mu, state_->ended, state_->cv),
                         asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

EchoUpstream::~EchoUpstream() {
  io_.stop();
  thread_.join();
}

int EchoUpstream::accepted() const {
  std::lock_guard lock(*state_->mu);
  return state_->accepted;
}

int EchoUpstream::ended() const {
  std::lock_guard lock(*state_->mu);
  return *state_->ended;
}

// Waits for a total since construction, not for n further endings: after two connections have
// ended, WaitEnded(2) returns true at once and a third needs WaitEnded(3). Returns false if the
// timeout passes first.
bool EchoUpstream::WaitEnded(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(*state_->mu);
  return state_->cv->wait_for(lock, timeout, [&] { return *state_->ended >= n; });
}

// --- GreetAndCloseUpstream ----------------------------------------------------------------

GreetAndCloseUpstream::GreetAndCloseUpstream(std::string greeting) {
  ListenOnAllowedPort(acceptor_);
  endpoint_ = acceptor_.local_endpoint();
  asio::co_spawn(
      io_,
      [this, greeting]() -> asio::awaitable<void> {
        // Connections are served one after another inside this loop; the next is not accepted
        // until the current peer has closed.
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
          if (ec) co_return;
          co_await asio::async_write(socket, asio::buffer(greeting), kTuple);
          boost::system::error_code ignored;
          // Ends the sending side only: the peer reads the greeting and then end of stream, while
          // this side can still receive.
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          // Read until the proxy closes, so that closing here sends no reset (which
          // could destroy the greeting still unread at the proxy).
          std::array<char, 4096> sink;
          for (;;) {
            auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
            if (read_ec) break;
          }
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

GreetAndCloseUpstream::~GreetAndCloseUpstream() {
  io_.stop();
  thread_.join();
}

// --- StallUpstream ------------------------------------------------------------------------

struct StallUpstream::State {
  std::mutex mu;
  std::condition_variable cv;
  // Counts every connection whose peer has gone, including those that went before sending a whole
  // head.
  int closed = 0;  // guarded by mu
  // Counts connections that delivered a complete request head, before the first piece is sent to
  // them.
  int heads = 0;   // guarded by mu
};

// Waits for a request head, sends the pieces with the gap before each, then stays silent until the
// peer closes. With a single piece that announces Content-Length: 100000 and carries "abc", the
// reader is left waiting for 99997 bytes.
StallUpstream::StallUpstream(std::vector<std::string> pieces, std::chrono::milliseconds gap)
    : state_(std::make_shared<State>()) {
  ListenOnAllowedPort(acceptor_);
  endpoint_ = acceptor_.local_endpoint();
  asio::co_spawn(
      io_,
      [this, pieces, gap, state = state_]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, accepted] = co_await acceptor_.async_accept(kTuple);
          if (ec) co_return;
          // co_spawn keeps the lambda alive as long as its coroutine, so the captures stay usable
          // after a suspension. The pieces are copied for each connection.
          asio::co_spawn(
              io_,
              [pieces, gap, state, socket = std::move(accepted)]() mutable -> asio::awaitable<void> {
                std::string head;
                std::array<char, 4096> buffer;
                bool open = true;
                // Searches all that has arrived, not just the last read, since the blank line may
                // be split between two reads.
                while (open && head.find("\r\n\r\n") == std::string::npos) {
                  auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
                  head.append(buffer.data(), n);
                  open = !read_ec;
                }
                if (open) {
                  {
                    std::lock_guard lock(state->mu);
                    ++state->heads;
                  }
                  state->cv.notify_all();
                }
                asio::steady_timer timer(socket.get_executor());
                for (const std::string& piece : pieces) {
                  if (!open) break;
                  // The gap precedes the first piece as well: three pieces with a gap of 100 ms go
                  // out about 100, 200 and 300 ms after the head.
                  timer.expires_after(gap);
                  co_await timer.async_wait(kTuple);
                  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(piece), kTuple);
                  open = !write_ec;
                }
                // Reads and discards, because a failing read is how the peer's close is noticed.
                while (open) {
                  auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
                  open = !read_ec;
                }
                {
                  std::lock_guard lock(state->mu);
                  ++state->closed;
                }
                state->cv.notify_all();
              },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

StallUpstream::~StallUpstream() {
  io_.stop();
  thread_.join();
}

// Like WaitHeads, compares with a running total, so n includes connections closed before the call.
bool StallUpstream::WaitClosed(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed >= n; });
}

bool StallUpstream::WaitHeads(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->heads >= n; });
}

// --- TlsUpstream --------------------------------------------------------------------------

struct TlsUpstream::State {
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

TlsUpstream::TlsUpstream(const std::string& cert_file, const std::string& key_file)
    : state_(std::make_shared<State>()) {
  // Throws if the file can't be loaded, which fails the test here, before any thread exists.
  state_->tls.use_certificate_chain_file(cert_file);
  state_->tls.use_private_key_file(key_file, ssl::context::pem);
  ListenOnAllowedPort(state_->acceptor);
  endpoint_ = state_->acceptor.local_endpoint();
  // A plain pointer, since the State owns the io_context that owns the coroutines: a shared_ptr
  // held by them would form a cycle. The destructor joins the thread before state_ is released.
  State* s = state_.get();
  asio::co_spawn(
      s->io,
      [s]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await s->acceptor.async_accept(kTuple);
          if (ec) co_return;
          asio::co_spawn(
              s->io,
              [s, raw = std::move(socket)]() mutable -> asio::awaitable<void> {
                ssl::stream<tcp::socket> stream(std::move(raw), s->tls);
                auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
                // A client that rejects the certificate ends up here; only its own connection is
                // dropped.
                if (handshake_ec) co_return;
                beast::flat_buffer buffer;
                UpstreamRequest request;
                auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
                if (read_ec) co_return;
                UpstreamResponse response{http::status::ok, 11};
                response.body() = "tls ok";
                // Sets Content-Length from the body, here 6.
                response.prepare_payload();
                response.keep_alive(false);
                co_await http::async_write(stream, response, kTuple);
                // Sends the TLS close notification, so the client can tell a finished stream from
                // a truncated one.
                co_await stream.async_shutdown(kTuple);
              },
              asio::detached);
        }
      },
      asio::detached);
  state_->thread = std::thread([s] { s->io.run(); });
}

TlsUpstream::~TlsUpstream() {
  state_->io.stop();
  state_->thread.join();
}

// --- Fetch --------------------------------------------------------------------------------

std::optional<std::string> Fetched::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

// libcurl takes any return value other than the size it offered as a failure and aborts, hence the
// full count.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl passes one whole header line per call. "Content-Length: 5\r\n" is stored as the pair
// "Content-Length" and "5"; the closing blank line has no colon and is skipped. The split is at
// the first colon, so a URL in a value stays whole.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after an interim one or a CONNECT answer)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// The view refers to the caller's body, which must stay in place until the transfer is over.
struct UploadState {
  std::string_view data;
  size_t offset = 0;
};

// Hands out the body in pieces that fit libcurl's buffer: 10 bytes through a buffer of 4 go as 4,
// 4 and 2, and the 0 after that marks the end, which a chunked upload relies on.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<UploadState*>(user);
  const size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

}  // namespace

// Performs one request through the proxy and blocks until it is over. A transport failure is
// reported in error; an HTTP error status is not one.
Fetched Fetch(const std::string& proxy_address, const std::string& url, const FetchOptions& options) {
  Fetched out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "curl_easy_init failed";
    return out;
  }
  const std::string proxy = "http://" + proxy_address;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  // Keeps libcurl from using signals for its timeouts, which matters in a process with server
  // threads running.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   options.http_version == "1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // Sends HEAD and keeps libcurl from waiting for the body that the answer's Content-Length may
  // announce.
  if (options.head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_slist* headers = nullptr;
  for (const std::string& header : options.headers) headers = curl_slist_append(headers, header.c_str());
  // Declared outside the branch because libcurl keeps a pointer to it until the transfer ends.
  UploadState upload;
  if (options.body) {
    upload.data = *options.body;
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    if (options.chunked) {
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    } else {
      // Announces the length up front; in the chunked case no size is given and the end comes from
      // ReadUpload.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
    }
  }
  // Replaces only the method's name. How the body is handled still follows from the options set
  // above.
  if (!options.method.empty()) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  // Read after a failure too: a transfer cut off in its body has both a status and an error.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // libcurl uses the header list without copying it, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// --- RawClient ----------------------------------------------------------------------------

RawClient::RawClient(const std::string& address) {
  Result<HostPort> split = SplitHostPort(address);
  EXPECT_TRUE(split.ok());
  // EXPECT_TRUE records the failure but does not return, so this keeps the missing value from
  // being used.
  if (!split.ok()) return;
  boost::system::error_code ec;
  socket_.connect(
      tcp::endpoint(asio::ip::make_address(split->host), static_cast<uint16_t>(std::stoi(split->port))), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Blocks until the system has taken all the bytes; true does not mean that the peer has read them.
bool RawClient::Send(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

// Starts from the pending bytes and puts back what was read beyond the response, such as a second
// response or the first bytes of a tunnel. If the connection ends or the response is malformed,
// the result is nullopt and the bytes read so far are gone.
std::optional<UpstreamResponse> RawClient::ReadResponse(bool head_or_connect) {
  beast::flat_buffer buffer;
  if (!pending_.empty()) {
    auto into = buffer.prepare(pending_.size());
    std::memcpy(into.data(), pending_.data(), pending_.size());
    buffer.commit(pending_.size());
    pending_.clear();
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // Ends the message at its head: the length in a HEAD answer describes a body that is not sent,
  // and what follows a CONNECT answer is tunnel data.
  if (head_or_connect) parser.skip(true);
  boost::system::error_code ec;
  http::read(socket_, buffer, parser, ec);
  if (ec) return std::nullopt;
  pending_.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
  return parser.release();
}

// Takes pending bytes first: for n = 10 with 4 pending, 6 are read from the socket. The result is
// shorter than n if the connection ends early.
std::string RawClient::ReadExactly(size_t n) {
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  if (out.size() < n) {
    std::string rest(n - out.size(), '\0');
    boost::system::error_code ec;
    const size_t got = asio::read(socket_, asio::buffer(rest), ec);
    rest.resize(got);
    out += rest;
  }
  return out;
}

// The timeout bounds each wait for data, not the whole call. A timeout, a reset and an orderly
// close all end the loop alike, and the caller gets what had arrived.
std::string RawClient::ReadUntilClosed(std::chrono::milliseconds timeout) {
  std::string out = std::move(pending_);
  pending_.clear();
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[16384];
  for (;;) {
    // A direct recv, so that the socket's receive timeout ends the wait; Asio's blocking read
    // would go on waiting.
    const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Returns up to and including the blank line. The read may go past it, and the extra bytes stay
// pending. If the connection ends first, everything received is returned.
std::string RawClient::ReadHead() {
  boost::system::error_code ec;
  const size_t n = asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
  const size_t end = ec ? pending_.size() : n;
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end);
  return head;
}

// Discards what it receives while waiting for the peer's close, and does not look at the pending
// bytes.
bool RawClient::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each read waits at most this long, so that a short timeout is kept to.
  const auto slice = std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(1),
                                                           std::chrono::milliseconds(50));
  // The slice is at most 50 ms, so it fits in the microseconds field: 10 s gives 50000 and 20 ms
  // gives 20000. The lower bound of 1 ms matters because a zero receive timeout means no limit.
  timeval tv{0, static_cast<suseconds_t>(slice.count() * 1000)};
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
    if (n == 0) return true;
    // A reset counts as closed; an expired slice or an interrupted call just leads to the next
    // round.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

// Half-closes: the peer sees end of stream, but its answer can still be read here.
void RawClient::ShutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

// Has no thread or coroutine: the test accepts connections itself and plays the server by hand.
RawUpstream::RawUpstream() {
  ListenOnAllowedPort(acceptor_);
  endpoint_ = acceptor_.local_endpoint();
  // Lets Accept try, find nothing and look at its deadline, where a blocking accept could wait
  // forever.
  acceptor_.non_blocking(true);
}

std::unique_ptr<RawClient> RawUpstream::Accept(std::chrono::milliseconds timeout) {
  std::unique_ptr<RawClient> accepted(new RawClient());
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    boost::system::error_code ec;
    acceptor_.accept(accepted->socket_, ec);
    if (!ec) {
      // RawClient needs a blocking socket: on a non-blocking one recv fails at once when no data
      // is there, and ReadUntilClosed would take that for the end.
      accepted->socket_.non_blocking(false, ec);
      return accepted;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) return nullptr;
    // Checked after an attempt, so a zero timeout still picks up a connection that is already
    // waiting. The poll below lasts up to 50 ms, and the call may overrun its timeout by about
    // that much.
    if (std::chrono::steady_clock::now() >= give_up) return nullptr;
    // Until the proxy dials, bounded by the timeout.
    pollfd listening{acceptor_.native_handle(), POLLIN, 0};
    ::poll(&listening, 1, 50);
  }
}

}  // namespace kesto::network::testing
