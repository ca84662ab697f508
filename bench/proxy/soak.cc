// A bounded soak of the filtering proxy on loopback. It starts the proxy program
// (kesto_proxy_bench: the product's Serve with loopback destinations allowed) as a child,
// an HTTP and an HTTPS upstream of its own, and for a fixed time drives a mix of clients:
// kept-alive GETs, POST bodies (by length and chunked), CONNECT tunnels carrying TLS,
// headers that trickle in, headers that stall, oversized headers, malformed requests,
// refused destinations and clients that vanish in the middle of a body. At intervals the
// mix pauses and a round at the cap holds 128 tunnels open: the 129th client must be
// answered 503, and a place given back must be usable again. Then a round of slow
// holders fills the 128 places with idle tunnels and request bodies that stopped after
// their first bytes: once they have been idle longer than the proxy lets an idle holder
// keep a place it is wanted for, every normal client must be answered, each taking the
// place of one holder.
//
// It checks that every answer is the expected one (a 503 outside the round at the cap
// counts as unexpected), and that the proxy's descriptors return exactly to their count
// at the start and its resident memory to within a stated tolerance, both when the mix
// is paused and at the end. Exit status 0 when all holds, 1 otherwise, 2 on bad usage.
//
// usage: kesto_proxy_soak --proxy PATH [--duration 30s|10m] [--workers 16]
//                         [--rss-tolerance-mib 8]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

extern char** environ;

namespace kesto::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The proxy's limit of requests in progress (a tunnel is one for its whole life).
constexpr size_t kCap = 128;
// Every client read and write gives up after this long: nothing the soak does waits
// that long for a well-behaved proxy, so a timeout is an unexpected answer.
constexpr auto kSocketTimeout = 10s;
// With every place held, a holder idle this long gives way to a new request (the proxy's
// reclaim_idle, 1 s); the round of slow holders waits a little longer than that.
constexpr auto kReclaimIdle = 1s;
constexpr auto kSlowHoldersIdle = kReclaimIdle + 500ms;
// Normal clients in each round of slow holders, one after the other.
constexpr int kDisplacingClients = 8;
// The proxy's header deadline is 5 s; a header that trickles in finishes well inside it.
constexpr auto kTrickleGap = 100ms;
// Kept-alive GETs per connection, requests per tunnel.
constexpr int kGetsPerConnection = 10;
constexpr int kRequestsPerTunnel = 3;
constexpr size_t kMaxPostBody = 300 * 1024;
// Above the proxy's 32 KiB limit for the request line and header fields together.
constexpr size_t kOversizedField = 40 * 1024;
constexpr size_t kSamples = 20;

// The proxy's own answers, bodies exactly as sent.
constexpr std::string_view kBlockedBody = "Kesto: connection blocked\n";
constexpr std::string_view kBusyBody = "proxy busy\n";
constexpr std::string_view kBadTargetBody = "HTTP proxy requires absolute http URL or CONNECT\n";
constexpr std::string_view kBadRequestBody = "400 Bad Request";
constexpr std::string_view kTooLargeBody = "431 Request Header Fields Too Large";

enum class Kind {
  kGet,
  kPost,
  kPostChunked,
  kTunnel,
  kTrickle,
  kStall,
  kOversized,
  kMalformed,
  kVanish,
  kRefused,
  kCapTunnel,
  kBusy,
  kSlowHolder,
  kDisplacing,
};
constexpr size_t kKinds = 14;
constexpr std::array<std::string_view, kKinds> kKindNames = {
    "kept-alive GET",
    "POST, Content-Length body",
    "POST, chunked body",
    "CONNECT tunnel with 3 TLS requests",
    "header trickling in (1 s)",
    "header stalled (closed, no answer)",
    "oversized header (431)",
    "malformed request (400/403)",
    "client gone mid-body",
    "refused port (403)",
    "tunnel held at the cap",
    "client beyond the cap (503)",
    "slow holder at the cap (idle tunnel, stopped body)",
    "client beyond a cap of slow holders (200)",
};

uint32_t Fnv1a(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string Hex(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// What happened to each kind of client. Shared by the workers, the round at the cap and
// the report; every field is guarded by mu_.
class Tally {
 public:
  void Count(Kind kind) {
    std::lock_guard lock(mu_);
    ++done_[Index(kind)];
  }
  void Unexpected(Kind kind, std::string what) {
    std::lock_guard lock(mu_);
    ++done_[Index(kind)];
    ++unexpected_[Index(kind)];
    if (samples_.size() < kSamples)
      samples_.push_back(std::string(kKindNames[Index(kind)]) + ": " + std::move(what));
  }
  void BusyOutsideCap() {
    std::lock_guard lock(mu_);
    ++busy_outside_cap_;
  }
  uint64_t done(Kind kind) const {
    std::lock_guard lock(mu_);
    return done_[Index(kind)];
  }
  uint64_t unexpected(Kind kind) const {
    std::lock_guard lock(mu_);
    return unexpected_[Index(kind)];
  }
  uint64_t total_unexpected() const {
    std::lock_guard lock(mu_);
    uint64_t sum = 0;
    for (const uint64_t n : unexpected_) sum += n;
    return sum;
  }
  uint64_t busy_outside_cap() const {
    std::lock_guard lock(mu_);
    return busy_outside_cap_;
  }
  std::vector<std::string> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  static size_t Index(Kind kind) { return static_cast<size_t>(kind); }
  mutable std::mutex mu_;
  std::array<uint64_t, kKinds> done_{};
  std::array<uint64_t, kKinds> unexpected_{};
  uint64_t busy_outside_cap_ = 0;
  std::vector<std::string> samples_;
};

// ---- The proxy as a child process --------------------------------------------------------

// The resident set (bytes) and the open descriptors of a process, from /proc.
struct Usage {
  uint64_t rss = 0;
  size_t fds = 0;
};

std::optional<Usage> UsageOf(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      usage.rss = std::stoull(line.substr(6)) * 1024;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++usage.fds;
  }
  if (ec) return std::nullopt;
  return usage;
}

// The proxy program on 127.0.0.1:0; stopped with SIGTERM (and waited for) when destroyed.
class ProxyProcess {
 public:
  explicit ProxyProcess(const std::string& program) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string listen = "127.0.0.1:0";
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), listen.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (pid_ > 0) address_ = ReadAnnouncement();
  }
  ~ProxyProcess() { Stop(); }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // "127.0.0.1:port" once it listens, empty when it never did.
  const std::string& address() const { return address_; }

  // SIGTERM and the exit status (-1 when it did not exit normally). Idempotent.
  int Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    if (out_ >= 0) close(std::exchange(out_, -1));
    return exit_code_;
  }

 private:
  std::string ReadAnnouncement() {
    std::string text;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return {};
      text.append(buffer, static_cast<size_t>(n));
      const size_t end = text.find('\n');
      if (end == std::string::npos) continue;
      constexpr std::string_view kPrefix = "listening ";
      if (!text.starts_with(kPrefix)) return {};
      return text.substr(kPrefix.size(), end - kPrefix.size());
    }
    return {};
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int exit_code_ = -1;
  std::string address_;
};

// ---- Upstreams ---------------------------------------------------------------------------

// Binds acceptor to a random address of 127.0.0.0/8 on one of the ports the proxy allows;
// false when no combination is free.
bool ListenOnAllowedPort(tcp::acceptor& acceptor, std::mt19937& random) {
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const asio::ip::address_v4 address(asio::ip::address_v4::bytes_type{
        127, static_cast<unsigned char>(octet(random)), static_cast<unsigned char>(octet(random)),
        static_cast<unsigned char>(octet(random))});
    for (const unsigned short port : std::array<unsigned short, 4>{8080, 8443, 80, 443}) {
      boost::system::error_code ec;
      if (acceptor.is_open()) acceptor.close(ec);
      acceptor.open(tcp::v4(), ec);
      if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      // Not handed on to the proxy, which is started after the upstreams.
      if (!ec && fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec = asio::error::bad_descriptor;
      if (!ec) return true;
    }
  }
  return false;
}

std::string AuthorityOf(const tcp::acceptor& acceptor) {
  const tcp::endpoint endpoint = acceptor.local_endpoint();
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The answer of both upstreams: "ok <target>" to a GET, "posted <size> <fnv1a>" to a body.
http::response<http::string_body> AnswerOf(const http::request<http::string_body>& request,
                                           std::string_view prefix) {
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/plain");
  if (request.method() == http::verb::post) {
    response.body() = "posted " + std::to_string(request.body().size()) + " " + Hex(Fnv1a(request.body()));
  } else {
    response.body() = std::string(prefix) + std::string(request.target());
  }
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

template <typename Stream>
asio::awaitable<void> ServeRequests(Stream& stream, std::string_view prefix) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(4 * 1024 * 1024);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_ec) co_return;  // the proxy closed it, or a client vanished mid-body
    const auto response = AnswerOf(parser.get(), prefix);
    auto [write_ec, written] = co_await http::async_write(stream, response, kTuple);
    if (write_ec || !response.keep_alive()) co_return;
  }
}

// The HTTP upstream and the HTTPS one (for the tunnels), on two threads of their own.
// Everything here is owned by the io_context's threads once Start returns.
class Upstreams {
 public:
  Upstreams(const std::string& cert_file, const std::string& key_file) {
    tls_.use_certificate_chain_file(cert_file);
    tls_.use_private_key_file(key_file, ssl::context::pem);
  }
  ~Upstreams() {
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  Upstreams(const Upstreams&) = delete;
  Upstreams& operator=(const Upstreams&) = delete;

  bool Start() {
    std::mt19937 random(std::random_device{}());
    if (!ListenOnAllowedPort(http_, random) || !ListenOnAllowedPort(https_, random)) return false;
    http_authority_ = AuthorityOf(http_);
    https_authority_ = AuthorityOf(https_);
    asio::co_spawn(io_, AcceptHttp(), asio::detached);
    asio::co_spawn(io_, AcceptHttps(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    return true;
  }
  const std::string& http_authority() const { return http_authority_; }
  const std::string& https_authority() const { return https_authority_; }

 private:
  asio::awaitable<void> AcceptHttp() {
    for (;;) {
      auto [ec, socket] = co_await http_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(
          io_,
          [s = std::move(socket)]() mutable -> asio::awaitable<void> { co_await ServeRequests(s, "ok "); },
          asio::detached);
    }
  }
  asio::awaitable<void> AcceptHttps() {
    for (;;) {
      auto [ec, socket] = co_await https_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(
          io_,
          [this, raw = std::move(socket)]() mutable -> asio::awaitable<void> {
            ssl::stream<tcp::socket> stream(std::move(raw), tls_);
            auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
            if (handshake_ec) co_return;
            co_await ServeRequests(stream, "tls ");
          },
          asio::detached);
    }
  }

  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor http_{io_};
  tcp::acceptor https_{io_};
  std::string http_authority_;
  std::string https_authority_;
  std::vector<std::thread> threads_;
};

// ---- Clients -----------------------------------------------------------------------------

struct Answer {
  std::string failure;  // empty when an answer was read whole
  unsigned status = 0;
  std::string body;
  bool keep_alive = false;
};

// A blocking client connection to the proxy, optionally carrying TLS once tunnelled.
class Client {
 public:
  explicit Client(const sockaddr_in& to) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kSocketTimeout).count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) Close();
  }
  ~Client() { Close(); }
  Client(Client&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        tls_(std::exchange(other.tls_, nullptr)),
        pending_(std::move(other.pending_)) {}
  Client& operator=(Client&&) = delete;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = 0;
      if (tls_ != nullptr) {
        const int wrote =
            SSL_write(tls_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX)));
        n = wrote > 0 ? wrote : -1;
      } else {
        n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Bytes read, 0 at the end of the stream, -1 on an error or a timeout.
  ssize_t Read(char* out, size_t size) {
    if (tls_ != nullptr) {
      const int n = SSL_read(tls_, out, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      if (n > 0) return n;
      return SSL_get_error(tls_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return recv(fd_, out, size, 0);
  }

  // TLS over the tunnel to a server whose certificate the context trusts for host.
  bool StartTls(SSL_CTX* context, const char* host) {
    tls_ = SSL_new(context);
    if (tls_ == nullptr) return false;
    SSL_set_fd(tls_, fd_);
    // SSL_set_tlsext_host_name without its C cast.
    SSL_ctrl(tls_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host));
    SSL_set1_host(tls_, host);
    return SSL_connect(tls_) == 1;
  }

  // One response. After a CONNECT a 2xx answer has no body.
  Answer ReadAnswer(bool connect = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    Answer answer;
    std::array<char, 16384> chunk;
    for (;;) {
      if (parser.is_done()) break;
      if (connect && parser.is_header_done() && parser.get().result_int() / 100 == 2) break;
      if (!pending_.empty()) {
        boost::system::error_code ec;
        const size_t used = parser.put(asio::buffer(pending_.data(), pending_.size()), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) {
          answer.failure = "malformed answer: " + ec.message();
          return answer;
        }
        if (used > 0) continue;
      }
      const ssize_t n = Read(chunk.data(), chunk.size());
      if (n < 0) {
        answer.failure = parser.got_some() ? "answer cut short" : "no answer within the timeout or a reset";
        return answer;
      }
      if (n == 0) {
        boost::system::error_code ec;
        if (parser.got_some()) parser.put_eof(ec);
        if (!parser.got_some() || ec || !parser.is_done()) {
          answer.failure = parser.got_some() ? "answer cut short" : "closed without an answer";
          return answer;
        }
        break;
      }
      pending_.append(chunk.data(), static_cast<size_t>(n));
    }
    answer.status = parser.get().result_int();
    answer.body = parser.get().body();
    answer.keep_alive = parser.get().keep_alive();
    return answer;
  }

  // True when the proxy ends the connection (end of stream or reset) without a byte.
  bool ClosedWithoutAnswer(std::string* seen) {
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      *seen = std::string(buffer, static_cast<size_t>(n));
      return false;
    }
    if (n == 0 || errno == ECONNRESET) return true;
    *seen = "(still open after " + std::to_string(kSocketTimeout.count()) + " s)";
    return false;
  }

  // True when the peer has ended the connection (end of stream or reset) within timeout;
  // bytes that arrive first are skipped.
  bool EndedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[512];
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
  }

  // Closes with a reset instead of an orderly end of stream.
  void Abort() {
    const linger hard{1, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

 private:
  void Close() {
    if (tls_ != nullptr) SSL_free(std::exchange(tls_, nullptr));
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
  SSL* tls_ = nullptr;
  std::string pending_;  // read but not yet parsed
};

// What a worker needs of the setting; shared read-only by every thread.
struct Setting {
  sockaddr_in proxy{};
  std::string http;        // the HTTP upstream's "addr:port"
  std::string https;       // the HTTPS upstream's
  SSL_CTX* tls = nullptr;  // trusts the test CA; SSL_new on it is thread-safe
};

std::string Describe(const Answer& answer) {
  if (!answer.failure.empty()) return answer.failure;
  std::string body = answer.body.substr(0, 60);
  for (char& c : body) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::to_string(answer.status) + " \"" + body + "\"";
}

// Counts answer as done for kind, or as unexpected unless it is status with body; a 503
// here is one outside the round at the cap.
bool Expect(Tally& tally, Kind kind, const Answer& answer, unsigned status, std::string_view body,
            std::string_view what) {
  if (answer.failure.empty() && answer.status == status && answer.body == body) {
    tally.Count(kind);
    return true;
  }
  if (answer.failure.empty() && answer.status == 503) tally.BusyOutsideCap();
  tally.Unexpected(kind,
                   std::string(what) + ": wanted " + std::to_string(status) + ", got " + Describe(answer));
  return false;
}

std::string RandomBody(std::mt19937& random) {
  std::uniform_int_distribution<size_t> size(0, kMaxPostBody);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string body(size(random), '\0');
  for (char& c : body) c = static_cast<char>(letter(random));
  return body;
}

// ---- The mix -----------------------------------------------------------------------------

class Worker {
 public:
  Worker(const Setting& setting, Tally& tally, int id)
      : setting_(setting), tally_(tally), id_(id), random_(static_cast<unsigned>(id) * 7919u + 1u) {}

  // One client of the fast mix, chosen by turn.
  void RunOne(uint64_t turn) {
    static constexpr std::array<Kind, 16> kMix = {
        Kind::kGet,    Kind::kPost,      Kind::kTunnel, Kind::kMalformed, Kind::kGet,     Kind::kOversized,
        Kind::kTunnel, Kind::kVanish,    Kind::kGet,    Kind::kPost,      Kind::kRefused, Kind::kPostChunked,
        Kind::kTunnel, Kind::kMalformed, Kind::kGet,    Kind::kVanish,
    };
    switch (kMix[turn % kMix.size()]) {
      case Kind::kGet:
        return Gets();
      case Kind::kPost:
        return Post(false);
      case Kind::kPostChunked:
        return Post(true);
      case Kind::kTunnel:
        return Tunnel();
      case Kind::kMalformed:
        return Malformed(turn);
      case Kind::kOversized:
        return Oversized(turn);
      case Kind::kVanish:
        return Vanish(turn);
      case Kind::kRefused:
        return Refused(turn);
      default:
        return;
    }
  }

  // One client of the slow lane: a header trickling in, or one that stalls.
  void RunSlow(uint64_t turn) {
    if (turn % 2 == 0) {
      Trickle(turn);
    } else {
      Stall();
    }
  }

 private:
  std::string Path(std::string_view what) {
    return "/" + std::string(what) + "/" + std::to_string(id_) + "/" + std::to_string(++serial_);
  }

  std::optional<Client> Connect(Kind kind) {
    Client client(setting_.proxy);
    if (client.connected()) return client;
    tally_.Unexpected(kind, "cannot connect to the proxy");
    return std::nullopt;
  }

  void Gets() {
    auto client = Connect(Kind::kGet);
    if (!client) return;
    for (int i = 0; i < kGetsPerConnection; ++i) {
      const std::string path = Path("get");
      const std::string request =
          "GET http://" + setting_.http + path + " HTTP/1.1\r\nHost: " + setting_.http + "\r\n\r\n";
      if (!client->Send(request)) return tally_.Unexpected(Kind::kGet, "request not taken");
      const Answer answer = client->ReadAnswer();
      if (!Expect(tally_, Kind::kGet, answer, 200, "ok " + path, "GET " + path)) return;
      if (!answer.keep_alive)
        return tally_.Unexpected(Kind::kGet, "kept-alive connection closed by the proxy");
    }
  }

  void Post(bool chunked) {
    const Kind kind = chunked ? Kind::kPostChunked : Kind::kPost;
    auto client = Connect(kind);
    if (!client) return;
    const std::string body = RandomBody(random_);
    const std::string path = Path("post");
    std::string request =
        "POST http://" + setting_.http + path + " HTTP/1.1\r\nHost: " + setting_.http + "\r\n";
    bool sent = false;
    if (chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      sent = client->Send(request);
      for (size_t at = 0; sent && at < body.size(); at += 16384) {
        const std::string_view piece = std::string_view(body).substr(at, 16384);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        sent = client->Send(size) && client->Send(piece) && client->Send("\r\n");
      }
      sent = sent && client->Send("0\r\n\r\n");
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      sent = client->Send(request) && client->Send(body);
    }
    if (!sent) return tally_.Unexpected(kind, "body not taken");
    Expect(tally_, kind, client->ReadAnswer(), 200,
           "posted " + std::to_string(body.size()) + " " + Hex(Fnv1a(body)), "POST " + path);
  }

  void Tunnel() {
    auto client = Connect(Kind::kTunnel);
    if (!client) return;
    if (!client->Send("CONNECT " + setting_.https + " HTTP/1.1\r\nHost: " + setting_.https + "\r\n\r\n")) {
      return tally_.Unexpected(Kind::kTunnel, "CONNECT not taken");
    }
    const Answer established = client->ReadAnswer(true);
    if (!established.failure.empty() || established.status != 200) {
      if (established.failure.empty() && established.status == 503) tally_.BusyOutsideCap();
      return tally_.Unexpected(Kind::kTunnel, "CONNECT: wanted 200, got " + Describe(established));
    }
    if (!client->StartTls(setting_.tls, "localhost"))
      return tally_.Unexpected(Kind::kTunnel, "TLS handshake failed");
    for (int i = 0; i < kRequestsPerTunnel; ++i) {
      const std::string path = Path("tls");
      if (!client->Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
        return tally_.Unexpected(Kind::kTunnel, "request in the tunnel not taken");
      }
      const Answer answer = client->ReadAnswer();
      if (answer.failure.empty() && answer.status == 200 && answer.body == "tls " + path) continue;
      return tally_.Unexpected(Kind::kTunnel, "GET " + path + " in the tunnel: got " + Describe(answer));
    }
    tally_.Count(Kind::kTunnel);
  }

  // Requests no browser sends, each with the one answer the proxy owes it.
  void Malformed(uint64_t turn) {
    struct Case {
      std::string_view name;
      std::string request;
      unsigned status;
      std::string_view body;
    };
    const std::string& up = setting_.http;
    const std::array<Case, 7> cases = {
        Case{"origin-form target", "GET /relative HTTP/1.1\r\nHost: " + up + "\r\n\r\n", 400, kBadTargetBody},
        Case{"not HTTP at all", "HELLO\r\n\r\n", 400, kBadRequestBody},
        Case{"unknown transfer coding",
             "POST http://" + up + "/ HTTP/1.1\r\nHost: " + up + "\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
             kBadRequestBody},
        Case{"content length not a number",
             "POST http://" + up + "/ HTTP/1.1\r\nHost: " + up + "\r\nContent-Length: ten\r\n\r\n", 400,
             kBadRequestBody},
        Case{"space in a field name",
             "GET http://" + up + "/ HTTP/1.1\r\nHost: " + up + "\r\nBad Name: 1\r\n\r\n", 400,
             kBadRequestBody},
        Case{"bare line feeds", "GET http://" + up + "/ HTTP/1.1\nHost: " + up + "\n\n", 400,
             kBadRequestBody},
        Case{"CONNECT without a port", "CONNECT localhost HTTP/1.1\r\nHost: localhost\r\n\r\n", 403,
             kBlockedBody},
    };
    const Case& c = cases[(turn / 16 + static_cast<uint64_t>(id_)) % cases.size()];
    auto client = Connect(Kind::kMalformed);
    if (!client) return;
    if (!client->Send(c.request))
      return tally_.Unexpected(Kind::kMalformed, std::string(c.name) + ": not taken");
    Expect(tally_, Kind::kMalformed, client->ReadAnswer(), c.status, c.body, c.name);
  }

  void Oversized(uint64_t turn) {
    auto client = Connect(Kind::kOversized);
    if (!client) return;
    std::string request =
        "GET http://" + setting_.http + Path("big") + " HTTP/1.1\r\nHost: " + setting_.http + "\r\n";
    if (turn % 32 < 16) {
      request += "X-Long: " + std::string(kOversizedField, 'a') + "\r\n\r\n";
    } else {
      for (size_t i = 0; request.size() < kOversizedField; ++i)
        request += "X-Field-" + std::to_string(i) + ": many\r\n";
      request += "\r\n";
    }
    if (!client->Send(request)) return tally_.Unexpected(Kind::kOversized, "header not taken");
    Expect(tally_, Kind::kOversized, client->ReadAnswer(), 431, kTooLargeBody, "oversized header");
  }

  // Promises a 1 MiB body, sends 64 KiB of it and goes: half the time with an orderly
  // end of stream, half the time with a reset.
  void Vanish(uint64_t turn) {
    auto client = Connect(Kind::kVanish);
    if (!client) return;
    const std::string request = "POST http://" + setting_.http + Path("gone") +
                                " HTTP/1.1\r\nHost: " + setting_.http +
                                "\r\nContent-Length: 1048576\r\n\r\n" + std::string(64 * 1024, 'v');
    if (!client->Send(request)) return tally_.Unexpected(Kind::kVanish, "first part of the body not taken");
    if (turn % 32 < 16) client->Abort();
    tally_.Count(Kind::kVanish);
  }

  void Refused(uint64_t turn) {
    auto client = Connect(Kind::kRefused);
    if (!client) return;
    const std::string request = turn % 32 < 16
                                    ? "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n"
                                    : "GET http://127.0.0.1:25/ HTTP/1.1\r\nHost: 127.0.0.1:25\r\n\r\n";
    if (!client->Send(request)) return tally_.Unexpected(Kind::kRefused, "request not taken");
    Expect(tally_, Kind::kRefused, client->ReadAnswer(), 403, kBlockedBody, "refused port");
  }

  void Trickle(uint64_t turn) {
    auto client = Connect(Kind::kTrickle);
    if (!client) return;
    const std::string path = Path("trickle");
    const std::string request = "GET http://" + setting_.http + path + " HTTP/1.1\r\nHost: " + setting_.http +
                                "\r\nUser-Agent: kesto-soak\r\nAccept: */*\r\n\r\n";
    const size_t pieces = 10;
    const size_t step = request.size() / pieces + 1;
    for (size_t at = 0; at < request.size(); at += step) {
      if (at > 0) std::this_thread::sleep_for(kTrickleGap);
      if (!client->Send(std::string_view(request).substr(at, step))) {
        return tally_.Unexpected(Kind::kTrickle, "piece not taken");
      }
    }
    (void)turn;
    Expect(tally_, Kind::kTrickle, client->ReadAnswer(), 200, "ok " + path, "GET " + path);
  }

  // Half a header and then nothing: the proxy ends it at its header deadline (5 s).
  void Stall() {
    auto client = Connect(Kind::kStall);
    if (!client) return;
    if (!client->Send("GET http://" + setting_.http + Path("stall") + " HTTP/1.1\r\nHost: ")) {
      return tally_.Unexpected(Kind::kStall, "half a header not taken");
    }
    std::string seen;
    if (client->ClosedWithoutAnswer(&seen)) return tally_.Count(Kind::kStall);
    tally_.Unexpected(Kind::kStall,
                      "wanted the connection closed without an answer, got " + seen.substr(0, 60));
  }

  const Setting& setting_;
  Tally& tally_;
  const int id_;
  std::mt19937 random_;
  uint64_t serial_ = 0;
};

// The workers run until told to stop, and park (finishing the client in hand) while the
// round at the cap runs. Owned by main; the flags and counters are guarded by mu_.
class Mix {
 public:
  Mix(const Setting& setting, Tally& tally, int workers) {
    for (int id = 0; id < workers; ++id) {
      threads_.emplace_back([this, &setting, &tally, id] {
        Worker worker(setting, tally, id);
        for (uint64_t turn = 0; WaitForTurn(); ++turn) {
          if (id == 0) {
            worker.RunSlow(turn);
          } else {
            worker.RunOne(turn + static_cast<uint64_t>(id));
          }
          FinishTurn();
        }
      });
    }
  }
  ~Mix() { Stop(); }
  Mix(const Mix&) = delete;
  Mix& operator=(const Mix&) = delete;

  // Returns once no worker is inside a client.
  void Pause() {
    std::unique_lock lock(mu_);
    paused_ = true;
    changed_.wait(lock, [this] { return busy_ == 0; });
  }
  void Resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
    changed_.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      changed_.notify_all();
    }
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  bool WaitForTurn() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return stopping_ || !paused_; });
    if (stopping_) return false;
    ++busy_;
    return true;
  }
  void FinishTurn() {
    std::lock_guard lock(mu_);
    --busy_;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool stopping_ = false;
  int busy_ = 0;
  std::vector<std::thread> threads_;
};

// ---- The round at the cap ----------------------------------------------------------------

// 128 tunnels held open, the 129th and 130th clients (a CONNECT and a GET) answered 503,
// and after one tunnel closes a new one gets through again. Only runs while the mix is
// parked and the proxy holds nothing else.
void CapRound(const Setting& setting, Tally& tally) {
  const std::string connect = "CONNECT " + setting.http + " HTTP/1.1\r\nHost: " + setting.http + "\r\n\r\n";
  std::vector<Client> held;
  held.reserve(kCap + 1);
  for (size_t i = 0; i < kCap; ++i) {
    Client client(setting.proxy);
    if (!client.connected() || !client.Send(connect))
      return tally.Unexpected(Kind::kCapTunnel, "cannot connect");
    const Answer answer = client.ReadAnswer(true);
    if (!answer.failure.empty() || answer.status != 200) {
      if (answer.failure.empty() && answer.status == 503) tally.BusyOutsideCap();
      return tally.Unexpected(Kind::kCapTunnel, "tunnel " + std::to_string(i + 1) + " of " +
                                                    std::to_string(kCap) + ": " + Describe(answer));
    }
    tally.Count(Kind::kCapTunnel);
    held.push_back(std::move(client));
  }

  // Every tunnel moves a byte just before the clients beyond the cap arrive, so none of
  // them has been idle long enough to give way: the places are all working.
  for (Client& client : held) {
    if (!client.Send("G")) return tally.Unexpected(Kind::kCapTunnel, "a held tunnel refused a byte");
  }
  for (const std::string& request :
       {connect, "GET http://" + setting.http + "/beyond HTTP/1.1\r\nHost: " + setting.http + "\r\n\r\n"}) {
    Client beyond(setting.proxy);
    if (!beyond.connected() || !beyond.Send(request)) return tally.Unexpected(Kind::kBusy, "cannot connect");
    const Answer answer = beyond.ReadAnswer();
    if (answer.failure.empty() && answer.status == 503 && answer.body == kBusyBody) {
      tally.Count(Kind::kBusy);
    } else {
      tally.Unexpected(Kind::kBusy, "wanted 503, got " + Describe(answer));
    }
  }

  // One place given back: the proxy notices the closed tunnel on its own time, so a new
  // client may still be told 503 for a moment (that is still at the cap).
  held.pop_back();
  for (int attempt = 0;; ++attempt) {
    Client client(setting.proxy);
    if (!client.connected() || !client.Send(connect))
      return tally.Unexpected(Kind::kCapTunnel, "cannot connect");
    const Answer answer = client.ReadAnswer(true);
    if (answer.failure.empty() && answer.status == 200) {
      tally.Count(Kind::kCapTunnel);
      break;
    }
    if (answer.failure.empty() && answer.status == 503 && attempt < 50) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    return tally.Unexpected(Kind::kCapTunnel, "after a tunnel closed: " + Describe(answer));
  }
}

// 128 places held by slow clients, idle tunnels and request bodies that stopped after
// their first bytes, alternately; once all have been idle longer than kReclaimIdle,
// kDisplacingClients tunnels, opened one after the other and kept open, are each answered
// and carry a GET, and exactly as many holders have been closed, all of them idle tunnels
// (they give way before plain exchanges). Only runs while the mix is parked and the proxy
// holds nothing else.
void SlowHoldersRound(const Setting& setting, Tally& tally) {
  const std::string connect = "CONNECT " + setting.http + " HTTP/1.1\r\nHost: " + setting.http + "\r\n\r\n";
  const std::string post = "POST http://" + setting.http + "/stopped HTTP/1.1\r\nHost: " + setting.http +
                           "\r\nContent-Length: 100000\r\n\r\nab";
  std::vector<Client> held;
  held.reserve(kCap);
  for (size_t i = 0; i < kCap; ++i) {
    Client client(setting.proxy);
    const bool tunnel = i % 2 == 0;
    if (!client.connected() || !client.Send(tunnel ? connect : post)) {
      return tally.Unexpected(Kind::kSlowHolder, "cannot connect");
    }
    if (tunnel) {
      const Answer answer = client.ReadAnswer(true);
      if (!answer.failure.empty() || answer.status != 200) {
        return tally.Unexpected(Kind::kSlowHolder,
                                "tunnel " + std::to_string(i + 1) + ": " + Describe(answer));
      }
    }
    tally.Count(Kind::kSlowHolder);
    held.push_back(std::move(client));
  }
  std::this_thread::sleep_for(kSlowHoldersIdle);

  std::vector<Client> displacing;
  for (int i = 0; i < kDisplacingClients; ++i) {
    const std::string path = "/displacing/" + std::to_string(i);
    Client client(setting.proxy);
    if (!client.connected() || !client.Send(connect))
      return tally.Unexpected(Kind::kDisplacing, "cannot connect");
    const Answer opened = client.ReadAnswer(true);
    if (!opened.failure.empty() || opened.status != 200) {
      if (opened.failure.empty() && opened.status == 503) tally.BusyOutsideCap();
      return tally.Unexpected(Kind::kDisplacing, "wanted the tunnel, got " + Describe(opened));
    }
    if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: " + setting.http + "\r\n\r\n")) {
      return tally.Unexpected(Kind::kDisplacing, "request not taken");
    }
    if (!Expect(tally, Kind::kDisplacing, client.ReadAnswer(), 200, "ok " + path, "GET " + path)) return;
    displacing.push_back(std::move(client));
  }

  // Closed: readable at its end of stream (or reset).
  int closed = 0;
  int closed_bodies = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].EndedWithin(0ms)) continue;
    ++closed;
    if (i % 2 != 0) ++closed_bodies;
  }
  if (closed != kDisplacingClients || closed_bodies != 0) {
    tally.Unexpected(Kind::kSlowHolder, std::to_string(closed) + " slow holders closed (" +
                                            std::to_string(closed_bodies) + " of them stopped bodies) for " +
                                            std::to_string(kDisplacingClients) + " clients answered");
  }
}

// ---- Measurements ------------------------------------------------------------------------

// Samples the proxy's usage on a thread of its own until destroyed; peak() is guarded by
// mu_, written by that thread.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~Sampler() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  Usage peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      const std::optional<Usage> now = UsageOf(pid_);
      lock.lock();
      if (now) {
        peak_.rss = std::max(peak_.rss, now->rss);
        peak_.fds = std::max(peak_.fds, now->fds);
      }
      wake_.wait_for(lock, 100ms, [this] { return stop_; });
    }
  }

  const pid_t pid_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  Usage peak_;
  std::thread thread_;  // last: starts once the fields above exist
};

// Waits up to limit for the proxy's descriptors to come back to fds (it closes a
// connection on its own time after the client went), then reads its usage.
Usage Settle(pid_t pid, size_t fds, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::optional<Usage> now = UsageOf(pid);
  while (now && now->fds != fds && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    now = UsageOf(pid);
  }
  // A moment more for the places of requests to be given back after their sockets close.
  std::this_thread::sleep_for(100ms);
  now = UsageOf(pid);
  return now.value_or(Usage{});
}

std::string MiB(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t scale = 1;
  if (text.back() == 's') {
    text.remove_suffix(1);
  } else if (text.back() == 'm') {
    scale = 60;
    text.remove_suffix(1);
  }
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (text.empty() || value == 0) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(value * scale));
}

struct Options {
  std::string proxy;
  std::chrono::seconds duration{30};
  int workers = 16;
  uint64_t rss_tolerance = 8 * 1024 * 1024;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--proxy") {
      options.proxy = value;
    } else if (name == "--duration") {
      const auto duration = ParseDuration(value);
      if (!duration) return std::nullopt;
      options.duration = *duration;
    } else if (name == "--workers") {
      options.workers = std::atoi(value.c_str());
    } else if (name == "--rss-tolerance-mib") {
      options.rss_tolerance = static_cast<uint64_t>(std::atoi(value.c_str())) * 1024 * 1024;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.proxy.empty() || options.workers < 2 || options.workers > 64)
    return std::nullopt;
  return options;
}

int Run(const Options& options) {
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  if (tls == nullptr) return 1;
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_owner(tls, SSL_CTX_free);
  testing::TestCA ca;
  if (SSL_CTX_load_verify_locations(tls, ca.ca_file().c_str(), nullptr) != 1) {
    std::cerr << "cannot load the test CA\n";
    return 1;
  }
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);

  Upstreams upstreams(ca.cert_file(), ca.key_file());
  if (!upstreams.Start()) {
    std::cerr << "no free loopback address on an allowed port for the upstreams\n";
    return 1;
  }
  ProxyProcess proxy(options.proxy);
  if (proxy.address().empty()) {
    std::cerr << "the proxy did not announce its address: " << options.proxy << '\n';
    return 1;
  }
  Setting setting;
  setting.http = upstreams.http_authority();
  setting.https = upstreams.https_authority();
  setting.tls = tls;
  setting.proxy.sin_family = AF_INET;
  const size_t colon = proxy.address().rfind(':');
  setting.proxy.sin_port = htons(static_cast<uint16_t>(std::stoi(proxy.address().substr(colon + 1))));
  inet_pton(AF_INET, proxy.address().substr(0, colon).c_str(), &setting.proxy.sin_addr);

  const std::optional<Usage> start = UsageOf(proxy.pid());
  if (!start) return 1;
  std::cout << "proxy " << proxy.address() << " (pid " << proxy.pid() << "), upstreams " << setting.http
            << " and " << setting.https << ", " << options.duration.count() << " s, " << options.workers
            << " workers\n"
            << std::flush;

  Tally tally;
  std::vector<std::string> problems;
  std::vector<Usage> quiet;  // the proxy's usage each time the mix was parked and settled
  const auto began = Clock::now();
  const auto deadline = began + options.duration;
  // Rounds at the cap: at least two, at most one a minute.
  const auto round_every = std::min<Clock::duration>(60s, options.duration / 3);
  {
    Sampler sampler(proxy.pid());
    Mix mix(setting, tally, options.workers);
    for (auto next = began + round_every; next < deadline; next += round_every) {
      std::this_thread::sleep_until(next);
      mix.Pause();
      quiet.push_back(Settle(proxy.pid(), start->fds, 10s));
      CapRound(setting, tally);
      // The proxy notices the closed tunnels on its own time: the slow holders need every
      // place free.
      quiet.push_back(Settle(proxy.pid(), start->fds, 10s));
      SlowHoldersRound(setting, tally);
      mix.Resume();
      std::cout << "  " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()
                << " s: rounds at the cap done, unexpected so far " << tally.total_unexpected() << ", rss "
                << MiB(quiet.back().rss) << ", fds " << quiet.back().fds << '\n'
                << std::flush;
    }
    std::this_thread::sleep_until(deadline);
    mix.Stop();
    quiet.push_back(Settle(proxy.pid(), start->fds, 15s));
    const Usage peak = sampler.peak();

    const Usage& end = quiet.back();
    std::cout << "\n| Client | Count | Unexpected |\n|---|---|---|\n";
    for (size_t k = 0; k < kKinds; ++k) {
      const Kind kind = static_cast<Kind>(k);
      std::cout << "| " << kKindNames[k] << " | " << tally.done(kind) << " | " << tally.unexpected(kind)
                << " |\n";
    }
    std::cout << "\n| Proxy | Start | Peak | End |\n|---|---|---|---|\n"
              << "| resident memory | " << MiB(start->rss) << " | " << MiB(peak.rss) << " | " << MiB(end.rss)
              << " |\n"
              << "| open descriptors | " << start->fds << " | " << peak.fds << " | " << end.fds << " |\n";
    std::cout << "\nparked and settled:";
    for (const Usage& u : quiet) std::cout << ' ' << MiB(u.rss) << '/' << u.fds;
    std::cout << "\n503 outside the rounds at the cap: " << tally.busy_outside_cap() << '\n';

    for (const Usage& u : quiet) {
      if (u.fds != start->fds) {
        problems.push_back("descriptors did not come back: " + std::to_string(u.fds) + " against " +
                           std::to_string(start->fds) + " at the start");
      }
      if (u.rss > start->rss + options.rss_tolerance) {
        problems.push_back("resident memory " + MiB(u.rss) + " beyond the start " + MiB(start->rss) + " + " +
                           MiB(options.rss_tolerance));
      }
    }
    if (quiet.size() < 2) problems.push_back("no round at the cap ran");
  }
  for (size_t k = 0; k < kKinds; ++k) {
    if (tally.done(static_cast<Kind>(k)) == 0)
      problems.push_back("no client of kind: " + std::string(kKindNames[k]));
  }
  if (tally.total_unexpected() > 0)
    problems.push_back(std::to_string(tally.total_unexpected()) + " unexpected answers");
  for (const std::string& sample : tally.samples()) std::cout << "unexpected: " << sample << '\n';
  const int exit_code = proxy.Stop();
  if (exit_code != 0)
    problems.push_back("the proxy exited with " + std::to_string(exit_code) + " on SIGTERM");

  for (const std::string& problem : problems) std::cout << "FAIL: " << problem << '\n';
  std::cout << (problems.empty() ? "soak passed\n" : "soak failed\n") << std::flush;
  return problems.empty() ? 0 : 1;
}

}  // namespace
}  // namespace kesto::bench

int main(int argc, char** argv) {
  const auto options = kesto::bench::ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "usage: kesto_proxy_soak --proxy PATH [--duration 30s|10m] [--workers 16] "
                 "[--rss-tolerance-mib 8]\n";
    return 2;
  }
  // Writes to a connection the proxy has already closed must fail, not end the soak.
  signal(SIGPIPE, SIG_IGN);
  return kesto::bench::Run(*options);
}
