#include "server/http_server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "base/hostport.h"
#include "base/json.h"

namespace kesto::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kIdleTimeout{30};
// Long enough for the largest artifact over a slow link; the client's own limit is 30 s.
constexpr std::chrono::seconds kWriteTimeout{120};
constexpr std::chrono::seconds kHandshakeTimeout{30};
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// What every connection shares with the server.
struct Shared {
  Handler handler;
  AccessLog log;
  Admit admit;
  // Start overwrites this before a listener exists; left at 0 it would refuse every request that
  // has a body.
  size_t max_body = 0;
};

template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(Stream stream, std::shared_ptr<const Shared> shared)
      : stream_(std::move(stream)), shared_(std::move(shared)) {}

  void Start() {
    if constexpr (kTls) {
      Lowest().expires_after(kHandshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->Read();
                              });
    } else {
      Read();
    }
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  static ServerResponse TooLarge() { return ServerResponse::Problem(413, "request body too large"); }

  // The head first: the route, the method and the credential are judged before any of
  // the body is read, so that nobody can make the server hold bodies it would refuse.
  void Read() {
    parser_.emplace();
    parser_->body_limit(shared_->max_body);
    parser_->header_limit(kMaxHeaderBytes);
    Lowest().expires_after(kIdleTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return Close();
    if (ec == http::error::body_limit) return Send(TooLarge(), 11, false);
    if (ec) return;  // a reset, a timeout or garbage: the connection just ends

    const auto& message = parser_->get();
    head_ = ServerRequest();
    head_.method = std::string(message.method_string());
    head_.target = std::string(message.target());
    for (const auto& field : message) {
      head_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    Admission admission;
    try {
      admission = shared_->admit ? shared_->admit(head_) : Admission();
    } catch (const std::exception&) {
      admission.answer = ServerResponse::Problem(500, "internal error");
    }
    // A body left unread would be taken for the next request: only a request without one
    // keeps its connection after a refusal.
    const bool keep_alive = message.keep_alive() && parser_->is_done();
    if (admission.answer) {
      if (shared_->log) shared_->log(head_, admission.answer->status);
      return Send(std::move(*admission.answer), message.version(), keep_alive);
    }
    const size_t limit = std::min(admission.max_body, shared_->max_body);
    // The declared length was held to the server's limit with the head; the request's own
    // limit applies to it here, and to a chunked body as it arrives.
    if (const auto length = parser_->content_length(); length && *length > limit) {
      if (shared_->log) shared_->log(head_, 413);
      return Send(TooLarge(), message.version(), false);
    }
    parser_->body_limit(limit);
    Lowest().expires_after(kIdleTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code read_ec, size_t) { self->OnRead(read_ec); });
  }

  void OnRead(beast::error_code ec) {
    // A chunked body shows its size only as it arrives, so it can cross the limit here. The rest
    // of it stays unread, hence the close.
    if (ec == http::error::body_limit) return Send(TooLarge(), 11, false);
    if (ec) return;  // a reset, a timeout or garbage: the connection just ends

    // The parser is spent after release and isn't used again until Read replaces it. Only the body
    // is moved out of message; its version and keep-alive choice are still needed for the answer.
    http::request<http::string_body> message = parser_->release();
    ServerRequest request = std::move(head_);
    request.body = std::move(message.body());

    ServerResponse response;
    try {
      // Runs on the worker thread itself, so a slow handler occupies one thread for its whole
      // duration. This session has no other operation pending meanwhile.
      response = shared_->handler(request);
    } catch (const std::exception&) {
      response = ServerResponse::Problem(500, "internal error");
    }
    if (shared_->log) shared_->log(request, response.status);
    Send(std::move(response), message.version(), message.keep_alive());
  }

  template <typename Body>
  void Decorate(http::response<Body>& message, const ServerResponse& response, bool keep_alive) {
    message.set(http::field::server, "kesto-server");
    if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
    // insert adds a line where set would replace one, so a name listed twice is sent twice.
    for (const auto& [name, value] : response.headers) message.insert(name, value);
    // Writes the Connection header that suits the message's version; Write later asks the message
    // for this choice.
    message.keep_alive(keep_alive);
  }

  void Send(ServerResponse response, unsigned version, bool keep_alive) {
    const auto status = static_cast<http::status>(response.status);
    if (!response.file.empty()) {
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(response.file.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto message = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)), std::make_tuple(status, version));
        Decorate(*message, response, keep_alive);
        message->prepare_payload();
        return Write(std::move(message));
      }
      response = ServerResponse::Problem(404, "not found");
    }
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), version);
    Decorate(*message, response, keep_alive);
    message->body() = std::move(response.body);
    message->prepare_payload();
    Write(std::move(message));
  }

  template <typename Message>
  void Write(std::shared_ptr<Message> message) {
    Lowest().expires_after(kWriteTimeout);
    // async_write keeps only a reference to the message, so the handler captures the shared_ptr to
    // hold it until the last byte is written.
    http::async_write(stream_, *message,
                      [self = this->shared_from_this(), message](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (!message->keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  // Under TLS this sends the closing alert and waits for the peer's, within the time limit; the
  // empty handler is there to keep the session alive until then. A plain connection ends its
  // sending side, and the socket closes when the session is destroyed.
  void Close() {
    if constexpr (kTls) {
      Lowest().expires_after(kHandshakeTimeout);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Stream stream_;
  std::shared_ptr<const Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  ServerRequest head_;  // the request being read, without its body
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, tcp::acceptor acceptor, ssl::context* tls,
           std::shared_ptr<const Shared> shared)
      : io_(io), acceptor_(std::move(acceptor)), tls_(tls), shared_(std::move(shared)) {}

  void Accept() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (!ec) self->Serve(std::move(socket));
                             if (self->acceptor_.is_open()) self->Accept();
                           });
  }

  void Close() {
    beast::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void Serve(tcp::socket socket) {
    if (tls_ != nullptr) {
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      std::make_shared<Session<TlsStream>>(TlsStream(beast::tcp_stream(std::move(socket)), *tls_), shared_)
          ->Start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), shared_)->Start();
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  // Null for plain HTTP; otherwise it points into HttpServer::Impl, which owns the context.
  ssl::context* tls_;
  std::shared_ptr<const Shared> shared_;
};

Result<tcp::endpoint> ParseListen(std::string_view listen) {
  const auto fail = [&] { return Error::Message("invalid listen address \"" + std::string(listen) + "\""); };
  Result<HostPort> split = SplitHostPort(listen);
  if (!split.ok()) return fail();
  if (split->host == "localhost") split->host = "127.0.0.1";
  const std::optional<uint16_t> port = ParsePort(split->port);
  if (!port) return fail();
  beast::error_code ec;
  const auto address = asio::ip::make_address(split->host, ec);
  if (ec) return fail();
  return tcp::endpoint(address, *port);
}

bool IsLoopback(const asio::ip::address& address) {
  return address.is_v4() ? IsLoopbackAddress(address.to_v4().to_bytes())
                         : IsLoopbackAddress(address.to_v6().to_bytes());
}

}  // namespace

std::string_view ServerRequest::path() const {
  std::string_view text = target;
  // Without a '?' find gives npos and the whole target is returned. The view points into target
  // and must not outlive the request.
  return text.substr(0, text.find('?'));
}

std::vector<std::string> ServerRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (EqualNoCase(key, name)) values.push_back(value);
  }
  return values;
}

ServerResponse ServerResponse::Problem(int status, std::string_view message) {
  ServerResponse response;
  response.status = status;
  response.body = "{\"error\":";
  json::WriteString(response.body, message);
  response.body += "}";
  return response;
}

struct HttpServer::Impl {
  // Declared before io so that it is destroyed after it: sessions still held by pending handlers
  // die with io and may use this context.
  std::optional<ssl::context> tls;
  asio::io_context io;
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> workers;
  uint16_t port = 0;
  std::string origin;
  bool stopped = false;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::port() const { return impl_->port; }
const std::string& HttpServer::origin() const { return impl_->origin; }

// A second call does nothing, which lets the destructor follow an explicit Stop. It must not be
// called from a handler, since a worker would then join itself.
void HttpServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->workers.clear();
  // No worker runs any more, so the acceptor can be closed from here; the connections
  // still open end with the io_context.
  impl_->listener->Close();
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const ServerOptions& options, Handler handler,
                                                      AccessLog log) {
  auto endpoint = ParseListen(options.listen);
  if (!endpoint.ok()) return endpoint.error();
  const bool https = !options.cert_file.empty() || !options.key_file.empty();
  if (https && (options.cert_file.empty() || options.key_file.empty())) {
    return Error::Message("HTTPS needs both a certificate file and a key file");
  }
  if (!https && !IsLoopback(endpoint->address())) {
    return Error::Message("plain HTTP is served on loopback only; give a certificate and a key for HTTPS");
  }

  auto impl = std::make_unique<Impl>();
  if (https) {
    impl->tls.emplace(ssl::context::tls_server);
    beast::error_code ec;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                           ec);
    if (!ec) impl->tls->use_certificate_chain_file(options.cert_file, ec);
    if (ec) return Error::Message("load certificate " + options.cert_file + ": " + ec.message());
    impl->tls->use_private_key_file(options.key_file, ssl::context::pem, ec);
    if (ec) return Error::Message("load private key " + options.key_file + ": " + ec.message());
  }

  tcp::acceptor acceptor(impl->io);
  beast::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Message("listen on " + options.listen + ": " + ec.message());
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return Error::Message("listen on " + options.listen + ": " + ec.message());
  impl->port = bound.port();
  const std::string host =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  impl->origin = std::string(https ? "https://" : "http://") + host + ":" + std::to_string(impl->port);

  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->log = std::move(log);
  shared->admit = options.admit;
  shared->max_body = options.max_body;
  impl->listener = std::make_shared<Listener>(impl->io, std::move(acceptor),
                                              impl->tls ? &*impl->tls : nullptr, std::move(shared));
  impl->listener->Accept();
  const int threads = options.threads > 0 ? options.threads : 1;
  for (int i = 0; i < threads; ++i) {
    impl->workers.emplace_back([io = &impl->io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception&) {
          // A failing handler must not take the server down; serve on.
        }
      }
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace kesto::tools
