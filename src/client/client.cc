#include "client/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/path.h"
#include "secure/files.h"

namespace kesto::client {
namespace {

const char kOriginMessage[] = "server must be an HTTPS origin without credentials, path or query";
const char kLoopbackMessage[] = "HTTP allowed only on loopback; use HTTPS";

// Collects or drops the answer of one exchange, within the limits of Request.
class AnswerSink final : public ResponseSink {
 public:
  // Keeps only a view of path, so the caller's text must outlive the sink; Exchange meets this by
  // using the sink within its own call.
  AnswerSink(std::string_view path, bool keep) : path_(path), keep_(keep) {}

  Error OnStatus(int status) override {
    status_ = status;
    if (status < 200 || status > 299) return ServerRejected(path_, status);
    return Error();
  }

  Result<Flow> OnBody(std::string_view piece) override {
    if (!keep_) {
      seen_ += piece.size();
      // Whole pieces are counted, so the total may pass the limit: 1,048,000 bytes seen plus a
      // piece of 16,384 gives 1,064,384 and ends the reading.
      return seen_ >= kMaxDiscardBytes ? Flow::kEnough : Flow::kMore;
    }
    // Checked before appending, so the buffer never exceeds the limit; a body of exactly
    // 33,554,432 bytes still passes.
    if (body_.size() + piece.size() > kMaxResponseBytes) return Error::Message("response too large");
    body_.append(piece);
    return Flow::kMore;
  }

  const std::string& body() const { return body_; }
  int status() const { return status_; }

 private:
  std::string_view path_;
  int status_ = 0;  // none yet
  bool keep_;
  size_t seen_ = 0;
  std::string body_;
};

}  // namespace

Error ServerRejected(std::string_view path, int status) {
  return Error::Message("server rejected " + std::string(path) + ": HTTP " + std::to_string(status));
}

Error ValidateURL(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) return Error::Message(kOriginMessage);
  const boost::urls::url_view url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return Error::Message(kOriginMessage);
  if (url.has_userinfo()) return Error::Message(kOriginMessage);
  // Request paths are appended to the origin as text, so even an empty "?" or "#" would
  // swallow them; both are refused, not only non-empty ones.
  if (url.has_query() || url.has_fragment()) return Error::Message(kOriginMessage);
  const auto path = url.encoded_path();
  if (!path.empty() && path != "/") return Error::Message(kOriginMessage);

  std::string scheme(url.scheme());
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme == "https") return Error();
  if (scheme == "http" && IsLoopbackURL(raw)) return Error();
  return Error::Message(kLoopbackMessage);
}

Result<std::unique_ptr<Client>> Client::Open(const std::string& dir, ClientOptions options) {
  Config config;
  const std::string path = platform::JoinPath(dir, kConfigFile);
  if (Error err = secure::ReadJSON(path, config); !err.ok()) return err;
  return New(dir, std::move(config), std::move(options));
}

Error ValidateToken(std::string_view token) {
  // The token is sent as "Authorization: Bearer <token>"; a line break in it would end
  // that header and start others of the server's choosing.
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return Error::Message("invalid bearer token");
  }
  return Error();
}

Error ValidateConfig(const Config& config) {
  if (Error err = ValidateURL(config.server); !err.ok()) return err;
  if (Error err = config.trust.Validate(); !err.ok()) return err;
  return ValidateToken(config.token);
}

Result<std::unique_ptr<Client>> Client::New(std::string dir, Config config, ClientOptions options) {
  if (Error err = ValidateConfig(config); !err.ok()) return err;
  auto http = HttpClient::New();
  if (!http.ok()) return http.error();
  return std::unique_ptr<Client>(
      new Client(std::move(dir), std::move(config), std::move(*http), std::move(options)));
}

Client::Client(std::string dir, Config config, std::unique_ptr<HttpClient> http, ClientOptions options)
    : dir_(std::move(dir)),
      config_(std::move(config)),
      http_(std::move(http)),
      clock_(options.clock ? std::move(options.clock) : std::function<Time()>(&Time::Now)),
      fs_(options.file_system != nullptr ? *options.file_system : platform::SystemFileSystem()),
      definitions_(dir_, config_.trust.updates, std::move(options.definitions), clock_),
      releases_(dir_, config_.trust.updates, clock_, fs_),
      permits_(dir_, config_.trust.licenses, config_.device_id, clock_, fs_),
      spool_(dir_, fs_),
      journal_(dir_, config_.device_id, fs_) {}

std::string Client::URLOf(std::string_view path) const {
  // The origin rule lets a single "/" close the origin; paths are appended after it
  // without doubling the slash, so "https://host/" and "https://host" reach the same URL.
  std::string_view origin = config_.server;
  if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin) + std::string(path);
}

Error Client::Exchange(const Context& ctx, std::string_view method, std::string_view path,
                       const std::string* body, const std::function<Error(std::string_view)>* decode,
                       int* status) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = URLOf(path);
  request.headers.push_back("Content-Type: application/json");
  if (!config_.token.empty()) request.headers.push_back("Authorization: Bearer " + config_.token);
  if (body != nullptr) request.body = *body;

  AnswerSink sink(path, decode != nullptr);
  Error sent = http_->Send(ctx, request, sink);
  if (status != nullptr) *status = sink.status();
  if (!sent.ok()) return sent;
  if (decode == nullptr) return Error();
  return (*decode)(sink.body());
}

Result<model::Definitions> Client::Update(const Context& ctx) const {
  secure::Envelope fetched;
  if (Error err = Request(ctx, "GET", "/v1/definitions", nullptr, fetched); !err.ok()) return err;
  return definitions_.Replace(fetched);
}

Result<Client::AcceptedRelease> Client::AcceptRelease(const Context& ctx) const {
  AcceptedRelease accepted;
  if (Error err = Request(ctx, "GET", "/v1/release", nullptr, accepted.envelope); !err.ok()) return err;
  auto release = releases_.Accept(accepted.envelope);
  if (!release.ok()) return release.error();
  accepted.release = std::move(*release);
  return accepted;
}

Error Client::PrepareInstallation(const Context& ctx, const std::string& executable) const {
  if (auto updated = Update(ctx); !updated.ok()) return updated.error();
  auto accepted = AcceptRelease(ctx);
  if (!accepted.ok()) return accepted.error();
  // Checked before anything is stored: a release that does not describe this executable
  // leaves both manifests as they were.
  if (Error err = state::VerifyReleaseExecutable(executable, accepted->release); !err.ok()) return err;
  if (Error err = releases_.Store(accepted->envelope); !err.ok()) return err;
  return releases_.Pin(executable);
}

UpdateSummary Summarize(const model::Definitions& definitions) {
  return UpdateSummary{definitions.blocked_domains.size(), definitions.blocked_networks.size(),
                       definitions.rules.size(), definitions.sequence};
}

}  // namespace kesto::client
