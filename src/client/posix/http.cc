// HttpClient over libcurl.
#include "client/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <utility>

#include "client/internal/curl_library.h"
#include "client/internal/http_common.h"
#include "client/internal/trust_store.h"

namespace kesto::client {
namespace {

// Idle connections live in the connection cache of a multi handle; this many handles,
// with their caches, are kept between exchanges.
constexpr size_t kIdleChannels = 4;

// How long one wait for socket activity may last before the loop looks again; the
// context's end and libcurl's own timers wake it earlier.
constexpr int kPollMillis = 1000;

// The handles' deleters call into the loaded library, which outlives every handle.
struct EasyCleanup {
  const CurlLibrary* curl = nullptr;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
  const CurlLibrary* curl = nullptr;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

struct ListCleanup {
  const CurlLibrary* curl = nullptr;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// Whether a later attempt may succeed where this transfer failed: the server could not be
// reached or dropped the connection (kUnavailable), or the exchange ran out of time
// (kTimedOut). Anything else (a refused certificate, a malformed answer) fails again.
ErrorKind KindOfTransfer(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::kUnavailable;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimedOut;
    default:
      return ErrorKind::kNone;
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
  Transfer(std::string what_, ResponseSink& sink_) : what(std::move(what_)), sink(sink_) {}
  std::string what;  // "<method> <url>", the context of every error
  ResponseSink& sink;
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  std::string location;
  bool final_head = false;  // the final answer's head has been passed on
  bool enough = false;      // the sink stopped reading
  Error failure;            // the sink's error, or the refused redirect
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Trailers of a chunked answer come through here too; the head has been judged already.
  if (transfer->final_head) return n;
  const std::string_view line(data, n);
  if (StartsWithNoCase(line, "http/")) {
    transfer->location.clear();  // a new head (after an interim 1xx answer)
    return n;
  }
  if (StartsWithNoCase(line, "location:")) {
    transfer->location = std::string(Trim(line.substr(9)));
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;

  long status = 0;
  transfer->curl->easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;
  transfer->final_head = true;
  if (IsRefusedRedirect(status, !transfer->location.empty())) {
    transfer->failure = RedirectForbidden(transfer->what);
    return 0;  // ends the exchange before anything of the body is read
  }
  if (Error err = transfer->sink.OnStatus(static_cast<int>(status)); !err.ok()) {
    transfer->failure = std::move(err);
    return 0;
  }
  return n;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  auto flow = transfer->sink.OnBody(std::string_view(data, n));
  if (!flow.ok()) {
    transfer->failure = flow.error();
    return 0;
  }
  if (*flow == ResponseSink::Flow::kEnough) {
    transfer->enough = true;
    return 0;
  }
  return n;
}

}  // namespace

struct HttpClient::Shared {
  explicit Shared(std::chrono::milliseconds limit_) : limit(limit_) {}

  const std::chrono::milliseconds limit;  // set once, read-only after

  std::mutex mu;
  // Loaded by the first exchange that needs it, then kept until the client goes; a failed
  // load is tried again by the next exchange. Guarded by mu until set, never reset.
  std::unique_ptr<CurlLibrary> curl;
  std::vector<MultiHandle> idle;  // guarded by mu; destroyed before curl

  Result<const CurlLibrary*> Library() {
    std::lock_guard lock(mu);
    if (!curl) {
      auto loaded = CurlLibrary::Load();
      if (!loaded.ok()) return loaded.error();
      curl = std::move(*loaded);
    }
    return curl.get();
  }

  MultiHandle Take(const CurlLibrary& library) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        MultiHandle multi = std::move(idle.back());
        idle.pop_back();
        return multi;
      }
    }
    return MultiHandle(library.multi_init(), MultiCleanup{&library});
  }

  void Return(MultiHandle multi) {
    std::lock_guard lock(mu);
    if (idle.size() < kIdleChannels) idle.push_back(std::move(multi));
  }

  ~Shared() { idle.clear(); }
};

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> NewHttpClient(std::chrono::milliseconds limit) {
  return std::unique_ptr<HttpClient>(new HttpClient(std::make_unique<HttpClient::Shared>(limit)));
}

Result<std::unique_ptr<HttpClient>> HttpClient::New() { return NewHttpClient(kTimeout); }

Error HttpClient::Send(const Context& ctx, const HttpRequest& request, ResponseSink& sink) const {
  Transfer transfer(ExchangeName(request), sink);
  if (Error err = ctx.Err(); !err.ok()) return Error::Wrap(transfer.what, err);

  auto library = shared_->Library();
  if (!library.ok()) return Error::Wrap(transfer.what, library.error());
  const CurlLibrary& curl = **library;
  transfer.curl = &curl;
  const auto Set = [&curl](CURL* handle, CURLoption option, auto value) {
    return curl.easy_setopt(handle, option, value) == CURLE_OK;
  };

  EasyHandle easy(curl.easy_init(), EasyCleanup{&curl});
  if (!easy) return Error::Message(transfer.what + ": cannot create the request");
  transfer.easy = easy.get();

  HeaderList headers(nullptr, ListCleanup{&curl});
  for (const std::string& line : request.headers) {
    curl_slist* grown = curl.slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return Error::Message(transfer.what + ": cannot build the request headers");
    static_cast<void>(headers.release());
    headers.reset(grown);
  }
  // libcurl would announce larger bodies with "Expect: 100-continue" and then wait for
  // the server; the exchange is small and bounded, so the body goes at once.
  if (curl_slist* grown = curl.slist_append(headers.get(), "Expect:"); grown != nullptr) {
    static_cast<void>(headers.release());
    headers.reset(grown);
  }

  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  bool ok = Set(e, CURLOPT_URL, request.url.c_str()) && Set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            Set(e, CURLOPT_NOSIGNAL, 1L) && Set(e, CURLOPT_ERRORBUFFER, error_text) &&
            Set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(shared_->limit.count())) &&
            Set(e, CURLOPT_FOLLOWLOCATION, 0L) && Set(e, CURLOPT_ACCEPT_ENCODING, "") &&
            Set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && Set(e, CURLOPT_USERAGENT, "kesto") &&
            Set(e, CURLOPT_HTTPHEADER, headers.get()) && Set(e, CURLOPT_HEADERFUNCTION, OnHeader) &&
            Set(e, CURLOPT_HEADERDATA, &transfer) && Set(e, CURLOPT_WRITEFUNCTION, OnWrite) &&
            Set(e, CURLOPT_WRITEDATA, &transfer);
  if (ok && !request.body.empty()) {
    ok = Set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) &&
         Set(e, CURLOPT_POSTFIELDS, request.body.data());
    if (ok && request.method != "POST") ok = Set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (ok && request.method == "GET") {
    ok = Set(e, CURLOPT_HTTPGET, 1L);
  } else if (ok && request.method == "HEAD") {
    ok = Set(e, CURLOPT_NOBODY, 1L);
  } else if (ok) {
    ok = Set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A proxy is for leaving the machine; loopback is reached directly, as the other
  // platform stacks do, so a proxy setting never breaks a local server.
  if (ok && IsLoopbackURL(request.url)) ok = Set(e, CURLOPT_PROXY, "");
  if (!ok) return Error::Message(transfer.what + ": cannot configure the request");
  if (Error err = UseSystemTrustStore(curl, e); !err.ok()) return Error::Wrap(transfer.what, err);

  MultiHandle multi = shared_->Take(curl);
  if (!multi) return Error::Message(transfer.what + ": cannot create the request");
  struct Lease {
    Shared& shared;
    MultiHandle& multi;
    ~Lease() { shared.Return(std::move(multi)); }
  } lease{*shared_, multi};
  if (curl.multi_add_handle(multi.get(), e) != CURLM_OK)
    return Error::Message(transfer.what + ": cannot start the request");
  struct Attached {
    const CurlLibrary& curl;
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl.multi_remove_handle(multi, easy); }
  } attached{curl, multi.get(), e};

  CURLM* m = multi.get();
  // Wakes the wait below at once when the context ends, whatever the transfer is doing.
  DoneSubscription wake = ctx.OnDone([&curl, m] { curl.multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode code = curl.multi_perform(m, &running); code != CURLM_OK) {
      return TransportFailure(transfer.what, curl.multi_strerror(code), ErrorKind::kNone);
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(m, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (Error err = ctx.Err(); !err.ok()) return Error::Wrap(transfer.what, err);
    if (CURLMcode code = curl.multi_poll(m, nullptr, 0, kPollMillis, nullptr); code != CURLM_OK) {
      return TransportFailure(transfer.what, curl.multi_strerror(code), ErrorKind::kNone);
    }
  }

  if (!transfer.failure.ok()) return transfer.failure;
  if (transfer.enough) return Error();
  if (result != CURLE_OK) {
    std::string detail =
        error_text[0] != '\0' ? std::string(error_text) : std::string(curl.easy_strerror(result));
    // A certificate that cannot be verified because the trust store is not there says so,
    // rather than blaming the server's certificate.
    if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE) {
      if (const std::string problem = TrustStoreProblem(); !problem.empty()) detail = problem + "; " + detail;
    }
    return TransportFailure(transfer.what, std::move(detail), KindOfTransfer(result));
  }
  if (!transfer.final_head) return NoAnswer(transfer.what);
  return Error();
}

}  // namespace kesto::client
