// HttpClient over WinHTTP, Windows' own HTTP stack: the system's certificate stores and
// proxy configuration come with it.
//
// WinHTTP runs in asynchronous mode. The thread in Send starts each step (send, receive
// the head, read a piece) and waits for WinHTTP's callback, for the end of the context or
// for the exchange's deadline, whichever comes first; in the last two cases it closes the
// request handle, which aborts the step, and returns at once. Only that thread ever calls
// WinHTTP with a request handle, so a handle is never used after it was closed.
#include "client/http.h"

#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "client/internal/http_common.h"
#include "platform/windows/wide.h"

namespace kesto::client {
namespace {

using Clock = std::chrono::steady_clock;

// The size of one read; WinHTTP hands back at most this much per callback.
constexpr DWORD kPieceSize = 64 * 1024;

// Winsock's codes: Wine reports a time-out and a reset with these where Windows gives
// ERROR_WINHTTP_TIMEOUT and ERROR_WINHTTP_CONNECTION_ERROR.
constexpr DWORD kSocketTimedOut = 10060;     // WSAETIMEDOUT
constexpr DWORD kSocketReset = 10054;        // WSAECONNRESET
constexpr DWORD kSocketAborted = 10053;      // WSAECONNABORTED
constexpr DWORD kSocketRefused = 10061;      // WSAECONNREFUSED
constexpr DWORD kSocketUnreachable = 10065;  // WSAEHOSTUNREACH

// Closes a WinHTTP handle when it goes.
struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// What a step of one exchange came to, as WinHTTP's callback reported it.
struct StepResult {
  DWORD error = 0;   // 0, or the failed call's error code
  DWORD length = 0;  // the bytes of a finished read (0: the end of the body)
};

// The state of one exchange between the thread in Send and WinHTTP's callbacks, which
// run on WinHTTP's own threads. Send holds one reference; the request handle's context
// value holds another (a heap-allocated shared_ptr, see Owner), dropped by the callback
// that reports the handle closing, so a callback that comes after Send has returned
// (the context ended in the middle of a read) still finds it alive, and a read that
// completes late still has its buffer.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;  // signalled when step or context_ended change
  // Guarded by mu: set by the callback when the step Send waits for has finished;
  // reset by Send before it starts a step.
  std::optional<StepResult> step;
  // Guarded by mu: the certificate problems of a refused TLS handshake
  // (WINHTTP_CALLBACK_STATUS_FLAG_*), set by the callback before the step's error.
  DWORD secure_failure = 0;
  // Guarded by mu: set by the context's OnDone callback.
  bool context_ended = false;

  // Owned by the thread in Send until the request is sent or read; WinHTTP reads body
  // and writes buffer while a step runs, possibly after Send has returned.
  std::string body;
  std::array<char, kPieceSize> buffer{};
};

using Owner = std::shared_ptr<Exchange>;

void Finish(Exchange& exchange, StepResult result) {
  std::lock_guard lock(exchange.mu);
  exchange.step = result;
  exchange.cv.notify_all();
}

// WinHTTP's status callback for every handle of the session; context is the Owner* of
// a request handle (0 for the session and connection handles, which need nothing).
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  auto* owner = reinterpret_cast<Owner*>(context);
  Exchange& exchange = **owner;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      Finish(exchange, StepResult{});
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      Finish(exchange, StepResult{0, length});
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      Finish(exchange, StepResult{0, info != nullptr ? *static_cast<const DWORD*>(info) : 0});
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && length >= sizeof(DWORD)) {
        std::lock_guard lock(exchange.mu);
        exchange.secure_failure |= *static_cast<const DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      if (info != nullptr)
        Finish(exchange, StepResult{static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete owner;  // the last callback of the handle
      break;
    default:
      break;
  }
}

// Whether a later attempt may succeed where the exchange failed: the server could not be
// reached or dropped the connection (kUnavailable), or the exchange ran out of time
// (kTimedOut). Anything else (a refused certificate, a malformed answer) fails again.
ErrorKind KindOfFailure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return ErrorKind::kTimedOut;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    // WinHTTP says this also when the connection ended before any answer (Wine always,
    // Windows for some servers) and cannot be told from a malformed one; a later attempt
    // is the safe reading of both.
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case kSocketReset:
    case kSocketAborted:
    case kSocketRefused:
    case kSocketUnreachable:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kNone;
  }
}

// The certificate's problems in words, from the flags of a refused handshake.
std::string CertificateProblems(DWORD flags) {
  struct Problem {
    DWORD flag;
    const char* words;
  };
  static constexpr Problem kProblems[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate issued by an authority that is not trusted"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate issued for another host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "certificate revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not for server authentication"},
  };
  std::string out;
  for (const Problem& problem : kProblems) {
    if ((flags & problem.flag) == 0) continue;
    if (!out.empty()) out += ", ";
    out += problem.words;
  }
  return out;
}

// WinHTTP's and Winsock's failures in this system's words.
std::string DescribeFailure(DWORD code, DWORD secure_failure) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return "operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case kSocketRefused:
      return "could not connect to the server";
    case kSocketUnreachable:
      return "the server's host is unreachable";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case kSocketReset:
    case kSocketAborted:
      return "the connection was reset";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve the host name";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server sent no valid answer";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
      const std::string problems = CertificateProblems(secure_failure);
      return "the TLS handshake failed" + (problems.empty() ? std::string() : ": " + problems);
    }
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: {
      std::string problems = CertificateProblems(secure_failure);
      if (problems.empty() && code == ERROR_WINHTTP_SECURE_INVALID_CA)
        problems = CertificateProblems(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
      return "the TLS handshake refused the server: " +
             (problems.empty() ? std::string("server certificate not accepted") : problems);
    }
    default:
      return "the HTTP stack failed with error " + std::to_string(code);
  }
}

// The thread in Send's view of one request handle.
class Request {
 public:
  Request(Owner exchange, Handle handle, std::chrono::milliseconds limit, const Context& ctx)
      : exchange_(std::move(exchange)),
        handle_(std::move(handle)),
        deadline_(Clock::now() + limit),
        limit_(limit) {
    // Wakes the waits below at once when the context ends. Registered last, destroyed
    // first: the callback touches exchange_ only.
    wake_ = ctx.OnDone([exchange = exchange_] {
      std::lock_guard lock(exchange->mu);
      exchange->context_ended = true;
      exchange->cv.notify_all();
    });
  }

  HINTERNET handle() const { return handle_.get(); }
  Exchange& exchange() const { return *exchange_; }

  // Starts one asynchronous step with start() and waits for it. Fails with the step's
  // error, with ctx's error once it ends, or with a time-out at the deadline; in the last
  // two cases the request handle is closed, which aborts the step (its callback still
  // comes, to an Exchange that stays alive for it).
  template <typename Start>
  Result<DWORD> Step(const Context& ctx, std::string_view what, Start start) {
    {
      std::lock_guard lock(exchange_->mu);
      exchange_->step.reset();
    }
    if (!start()) return Failure(what, GetLastError());
    std::unique_lock lock(exchange_->mu);
    exchange_->cv.wait_until(lock, deadline_,
                             [&] { return exchange_->step.has_value() || exchange_->context_ended; });
    if (exchange_->context_ended) {
      lock.unlock();
      handle_.reset();
      return Error::Wrap(what, ctx.Err());
    }
    if (!exchange_->step) {
      lock.unlock();
      handle_.reset();
      return TransportFailure(what,
                              "operation timed out after " + std::to_string(limit_.count()) + " milliseconds",
                              ErrorKind::kTimedOut);
    }
    const StepResult result = *exchange_->step;
    lock.unlock();
    if (result.error != 0) return Failure(what, result.error);
    return result.length;
  }

 private:
  Error Failure(std::string_view what, DWORD code) {
    DWORD secure_failure = 0;
    {
      std::lock_guard lock(exchange_->mu);
      secure_failure = exchange_->secure_failure;
    }
    return TransportFailure(what, DescribeFailure(code, secure_failure), KindOfFailure(code));
  }

  Owner exchange_;
  Handle handle_;
  Clock::time_point deadline_;
  std::chrono::milliseconds limit_;
  DoneSubscription wake_;
};

// A response header as text, or nothing when the answer has none.
std::optional<std::wstring> QueryHeader(HINTERNET request, DWORD which) {
  DWORD size = 0;
  if (WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

bool SetNumber(HINTERNET handle, DWORD option, DWORD value) {
  return WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
}

// The parts of a URL that WinHTTP's calls take one by one.
struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query: what the request line names
};

Result<Target> ParseTarget(std::string_view url) {
  auto wide = platform::windows::WidePath(url, "parse URL");
  if (!wide.ok()) return wide.error();
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) {
    return Error::Message("not a URL WinHTTP can reach (error " + std::to_string(GetLastError()) + ")");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Error::Message("only http and https URLs are supported");
  }
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  // An IPv6 literal without its brackets: WinHttpConnect takes the bare address.
  if (target.host.size() > 2 && target.host.front() == L'[' && target.host.back() == L']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

// The request's header lines as WinHTTP takes them: one block, each line ended by CRLF.
Result<std::wstring> HeaderBlock(const std::vector<std::string>& lines) {
  std::string block;
  for (const std::string& line : lines) block += line + "\r\n";
  return platform::windows::WidePath(block, "request headers");
}

// Asked for when WinHTTP leaves decoding to us: the encodings Inflater reads.
constexpr std::wstring_view kAcceptEncoding = L"Accept-Encoding: gzip, deflate\r\n";

std::wstring_view TrimSpaces(std::wstring_view text) {
  while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

bool IsIdentity(std::wstring_view encoding) {
  encoding = TrimSpaces(encoding);
  return encoding.empty() || EqualsNoCase(encoding, L"identity");
}

bool IsDecodable(std::wstring_view encoding) {
  encoding = TrimSpaces(encoding);
  return EqualsNoCase(encoding, L"gzip") || EqualsNoCase(encoding, L"x-gzip") ||
         EqualsNoCase(encoding, L"deflate");
}

// A gzip or zlib ("deflate") stream decoded piece by piece with zlib, which tells the two
// apart by their headers.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, 15 + 32) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  bool finished() const { return finished_; }

  // Appends what piece decodes to out; false on a damaged stream or bytes after its end.
  bool Decode(std::string_view piece, std::string& out) {
    if (finished_) return piece.empty();
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream_.avail_in = static_cast<uInt>(piece.size());
    std::array<char, 64 * 1024> chunk;
    while (stream_.avail_in > 0 && !finished_) {
      stream_.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream_.avail_out = static_cast<uInt>(chunk.size());
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
      out.append(chunk.data(), chunk.size() - stream_.avail_out);
      if (rc == Z_STREAM_END) finished_ = true;
      if (rc == Z_BUF_ERROR && stream_.avail_out != 0) break;  // needs more input
    }
    return !finished_ || stream_.avail_in == 0;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  bool finished_ = false;
};

}  // namespace

// The session and its connection handles live as long as the client; every exchange
// opens its request handles on them, and WinHTTP keeps idle connections of the session
// open for the next exchange to the same origin.
struct HttpClient::Shared {
  explicit Shared(Handle session_, std::chrono::milliseconds limit_)
      : session(std::move(session_)), limit(limit_) {}

  // The connection handle for host and port, made on first use. Connection handles hold
  // no connection themselves and serve any number of requests at once.
  Result<HINTERNET> Connection(const Target& target) {
    const std::wstring key = target.host + L"\n" + std::to_wstring(target.port);
    std::lock_guard lock(mu);
    auto found = connections.find(key);
    if (found != connections.end()) return found->second.get();
    Handle connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
    if (!connection) return Error::Message(DescribeFailure(GetLastError(), 0));
    HINTERNET handle = connection.get();
    connections.emplace(key, std::move(connection));
    return handle;
  }

  // Set once by New, read-only after: WinHTTP's calls are thread-safe on it.
  Handle session;
  const std::chrono::milliseconds limit;

  std::mutex mu;
  // Guarded by mu: one connection handle per host and port, closed with the client.
  std::map<std::wstring, Handle> connections;
};

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

HttpClient::~HttpClient() {
  // The connection handles before the session they belong to. No exchange runs any more
  // (the client outlives its exchanges), so mu is not needed.
  if (shared_) shared_->connections.clear();
}

Result<std::unique_ptr<HttpClient>> NewHttpClient(std::chrono::milliseconds limit) {
  // The system's proxy configuration, automatic detection included (Windows 8.1 and
  // later); earlier versions know only the configured default proxy.
  Handle session(WinHttpOpen(L"kesto", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session && GetLastError() == ERROR_INVALID_PARAMETER) {
    session.reset(WinHttpOpen(L"kesto", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  if (!session)
    return Error::Message("cannot open an HTTP session (error " + std::to_string(GetLastError()) + ")");
  const DWORD notifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                              WINHTTP_CALLBACK_FLAG_HANDLES;
  if (WinHttpSetStatusCallback(session.get(), OnStatus, notifications, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return Error::Message("cannot watch the HTTP session (error " + std::to_string(GetLastError()) + ")");
  }
  return std::unique_ptr<HttpClient>(
      new HttpClient(std::make_unique<HttpClient::Shared>(std::move(session), limit)));
}

Result<std::unique_ptr<HttpClient>> HttpClient::New() { return NewHttpClient(kTimeout); }

Error HttpClient::Send(const Context& ctx, const HttpRequest& request, ResponseSink& sink) const {
  const std::string what = ExchangeName(request);
  if (Error err = ctx.Err(); !err.ok()) return Error::Wrap(what, err);

  auto target = ParseTarget(request.url);
  if (!target.ok()) return Error::Wrap(what, target.error());
  auto method = platform::windows::WidePath(request.method, "method");
  auto headers = HeaderBlock(request.headers);  // more lines may follow below
  if (!method.ok() || !headers.ok()) return Error::Message(what + ": cannot build the request");
  auto connection = shared_->Connection(*target);
  if (!connection.ok()) return Error::Wrap(what, connection.error());

  Handle handle(WinHttpOpenRequest(*connection, method->c_str(), target->path.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   target->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return Error::Message(what + ": cannot create the request");
  auto exchange = std::make_shared<Exchange>();
  exchange->body = request.body;
  // The callbacks' reference, dropped by the one that reports the handle closing. Until
  // the context value is set, no callback of this handle carries it: it is ours to drop.
  auto* owner = new Owner(exchange);
  auto context_value = reinterpret_cast<DWORD_PTR>(owner);
  if (!WinHttpSetOption(handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context_value, sizeof context_value)) {
    delete owner;
    return Error::Message(what + ": cannot create the request");
  }

  const std::chrono::milliseconds limit = shared_->limit;
  const auto limit_ms = static_cast<DWORD>(limit.count());
  // Every phase's own limit is the whole exchange's (WinHTTP does not take a session's
  // time-outs over to its requests); the deadline in Request::Step bounds their sum.
  struct Setting {
    DWORD option;
    DWORD value;
  };
  const Setting settings[] = {
      {WINHTTP_OPTION_RESOLVE_TIMEOUT, limit_ms},
      {WINHTTP_OPTION_CONNECT_TIMEOUT, limit_ms},
      {WINHTTP_OPTION_SEND_TIMEOUT, limit_ms},
      {WINHTTP_OPTION_RECEIVE_TIMEOUT, limit_ms},
      {WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, limit_ms},
      // A redirect is refused below, never followed: an answer comes from the configured
      // origin only.
      {WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER},
  };
  for (const Setting& setting : settings) {
    if (!SetNumber(handle.get(), setting.option, setting.value)) {
      return Error::Message(what + ": cannot set option " + std::to_string(setting.option) +
                            " of the request (error " + std::to_string(GetLastError()) + ")");
    }
  }
  // Compressed answers are asked for and decoded before the sink sees them: by WinHTTP
  // where it can (Windows 8.1 and later), here where it refuses the option (earlier
  // versions, and Wine), which then leaves the asking and the decoding to us.
  const bool self_decoding =
      !SetNumber(handle.get(), WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_ALL);
  if (self_decoding && GetLastError() != ERROR_WINHTTP_INVALID_OPTION) {
    return Error::Message(what + ": cannot ask for compressed answers (error " +
                          std::to_string(GetLastError()) + ")");
  }
  if (self_decoding) *headers += kAcceptEncoding;
  if (IsLoopbackURL(request.url)) {
    // A proxy is for leaving the machine; loopback is reached directly, so a proxy
    // setting never breaks a local server.
    WINHTTP_PROXY_INFO direct{};
    direct.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    if (!WinHttpSetOption(handle.get(), WINHTTP_OPTION_PROXY, &direct, sizeof direct)) {
      return Error::Message(what + ": cannot reach loopback directly (error " +
                            std::to_string(GetLastError()) + ")");
    }
  }

  Request req(std::move(exchange), std::move(handle), limit, ctx);
  Exchange& x = req.exchange();
  const HINTERNET h = req.handle();
  auto sent = req.Step(ctx, what, [&] {
    return WinHttpSendRequest(
        h, headers->empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers->c_str(),
        static_cast<DWORD>(headers->size()), x.body.empty() ? WINHTTP_NO_REQUEST_DATA : x.body.data(),
        static_cast<DWORD>(x.body.size()), static_cast<DWORD>(x.body.size()), context_value);
  });
  if (!sent.ok()) return sent.error();
  auto head = req.Step(ctx, what, [&] { return WinHttpReceiveResponse(h, nullptr); });
  if (!head.ok()) return head.error();

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return NoAnswer(what);
  }
  if (IsRefusedRedirect(static_cast<long>(status),
                        !QueryHeader(h, WINHTTP_QUERY_LOCATION).value_or(L"").empty())) {
    return RedirectForbidden(what);
  }
  if (Error err = sink.OnStatus(static_cast<int>(status)); !err.ok()) return err;

  // The answer's own encoding, when decoding it is left to us.
  std::optional<Inflater> inflater;
  const std::optional<std::wstring> encoding = QueryHeader(h, WINHTTP_QUERY_CONTENT_ENCODING);
  if (self_decoding && encoding && !IsIdentity(*encoding)) {
    if (!IsDecodable(*encoding))
      return Error::Message(what + ": the answer's content encoding is not one asked for");
    inflater.emplace();
    if (!inflater->ok()) return Error::Message(what + ": cannot decode the answer");
  }
  // An answer of a stated length that ends early was cut off: WinHTTP reports the end of
  // the connection as the end of the body. Only bytes as they came can be counted against
  // the length, so not those that WinHTTP decoded itself.
  std::optional<uint64_t> length;
  // Answers that have no body whatever their head says: to HEAD, 204 and 304.
  const bool bodiless = request.method == "HEAD" || status == 204 || status == 304;
  if (!bodiless && (!encoding || self_decoding)) {
    if (auto text = QueryHeader(h, WINHTTP_QUERY_CONTENT_LENGTH); text && !text->empty()) {
      length = std::wcstoull(text->c_str(), nullptr, 10);
    }
  }
  uint64_t received = 0;
  std::string decoded;
  for (;;) {
    // Asking what has arrived first makes a read return what is there rather than wait
    // for a full buffer (as Wine's would).
    auto available = req.Step(ctx, what, [&] { return WinHttpQueryDataAvailable(h, nullptr); });
    if (!available.ok()) return available.error();
    Result<DWORD> read = DWORD{0};
    if (*available > 0) {
      const DWORD want = (std::min)(*available, kPieceSize);
      read = req.Step(ctx, what, [&] { return WinHttpReadData(h, x.buffer.data(), want, nullptr); });
      if (!read.ok()) return read.error();
    }
    if (*read == 0) {
      if (length && received < *length) {
        return TransportFailure(what,
                                "the connection ended " + std::to_string(*length - received) +
                                    " bytes before the end of the answer",
                                ErrorKind::kUnavailable);
      }
      if (inflater && !inflater->finished())
        return Error::Message(what + ": the compressed answer ends early");
      return Error();
    }
    received += *read;
    std::string_view piece(x.buffer.data(), *read);
    if (inflater) {
      decoded.clear();
      if (!inflater->Decode(piece, decoded))
        return Error::Message(what + ": the compressed answer is damaged");
      if (decoded.empty()) continue;
      piece = decoded;
    }
    auto flow = sink.OnBody(piece);
    if (!flow.ok()) return flow.error();
    if (*flow == ResponseSink::Flow::kEnough) return Error();
  }
}

}  // namespace kesto::client
