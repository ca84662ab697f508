// The filtering proxy with real clients and servers on loopback: libcurl as the browser,
// Beast and Asio servers as the destinations, and hand-written requests where a browser
// would not misbehave on purpose.

#include "network/proxy/proxy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/proxy/internal/target.h"
#include "network/proxy/seams.h"
#include "network/proxy_harness.h"
#include "support/manual_clock.h"
#include "support/test_ca.h"

namespace kesto::network {
namespace {

using namespace std::chrono_literals;
namespace asio = testing::asio;
namespace http = testing::http;
using testing::EchoUpstream;
using testing::Fetch;
using testing::Fetched;
using testing::FetchOptions;
using testing::GreetAndCloseUpstream;
using testing::HttpUpstream;
using testing::MakePolicy;
using testing::RawClient;
using testing::RawUpstream;
using testing::RunningProxy;
using testing::StallUpstream;
using testing::tcp;
using testing::TlsUpstream;
using testing::UpstreamRequest;
using testing::UpstreamResponse;
using ManualClock = kesto::testing::ManualClock;

constexpr std::string_view kBlockedBody = "Kesto: connection blocked\n";

HttpUpstream::Answer Text(std::string body, http::status status = http::status::ok) {
  HttpUpstream::Answer answer;
  answer.response = UpstreamResponse{status, 11};
  answer.response.set(http::field::content_type, "text/plain");
  answer.response.body() = std::move(body);
  answer.response.prepare_payload();
  return answer;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));  // NOLINT
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());  // NOLINT
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The refusals the proxy reported, in order.
class BlockLog {
 public:
  BlockCallback Callback() {
    return [this](std::string_view host, std::string_view reason) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(std::string(host), std::string(reason));
    };
  }
  std::vector<std::pair<std::string, std::string>> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The set-up most tests share: one proxy serving on loopback whose destinations, the
// tests' upstreams, are on loopback too, so the test seam lets them through. A test builds
// its options, then calls StartProxy once: with clock() when the test moves the proxy's
// limits on itself instead of waiting for them.
class ProxyOnLoopback : public ::testing::Test {
 protected:
  void StartProxy(ProxyOptions options = {}, ServeOptions serve = {}, const Clock* clock = nullptr) {
    ProxySeams seams;
    seams.allow_private = true;
    seams.clock = clock;
    proxy_ = std::make_unique<Proxy>(MakePolicy(), std::move(options), seams);
    running_ = std::make_unique<RunningProxy>(*proxy_, std::move(serve));
  }
  Proxy& proxy() { return *proxy_; }
  RunningProxy& running() { return *running_; }
  ManualClock& clock() { return clock_; }

  // Moves clock() on by step, up to steps times, until done(look) holds, done being asked
  // after each step to wait up to look of real time: the sweep that checks the proxy's
  // deadlines runs on real time, every few milliseconds. A step that comes before the
  // proxy armed the deadline it is meant to pass is made good by the next.
  bool AdvanceUntil(std::chrono::nanoseconds step, int steps,
                    const std::function<bool(std::chrono::milliseconds look)>& done) {
    for (int i = 0; i < steps; ++i) {
      clock_.Advance(step);
      if (done(100ms)) return true;
    }
    return false;
  }

  // Waits, bounded, until no request holds a slot.
  bool Released() {
    for (int i = 0; i < 500 && proxy().InProgress() > 0; ++i) std::this_thread::sleep_for(10ms);
    return proxy().InProgress() == 0;
  }

 private:
  ManualClock clock_;  // declared before the proxy, which reads it until it goes
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<RunningProxy> running_;  // declared after proxy_: stops serving before it goes
};

class ProxyForward : public ProxyOnLoopback {};
class ProxyTunnel : public ProxyOnLoopback {};
class ProxyAdmission : public ProxyOnLoopback {};
class ProxyServer : public ProxyOnLoopback {};

void ExpectRefusalResponse(const Fetched& fetched, long status, std::string_view body) {
  EXPECT_EQ(fetched.status, status);
  EXPECT_EQ(fetched.body, body);
  EXPECT_EQ(fetched.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(fetched.Header("X-Content-Type-Options"), "nosniff");
}

// --- Forwarding ---------------------------------------------------------------------------

TEST_F(ProxyForward, CurlReachesTheUpstreamOnlyWithPrivateDestinationsAllowed) {
  HttpUpstream upstream([](const UpstreamRequest& request) {
    return Text("hello " + std::string(request.target()) + " " + request.body());
  });
  ProxyOptions proxy_options;
  BlockLog blocks;
  proxy_options.on_block = blocks.Callback();

  {
    // The upstream is on loopback, which the product refuses: without the test seam.
    Proxy product(MakePolicy(), proxy_options);
    RunningProxy product_running(product);
    const Fetched refused = Fetch(product_running.address(), upstream.url("/a"));
    EXPECT_EQ(refused.error, "");
    ExpectRefusalResponse(refused, 403, kBlockedBody);
    EXPECT_TRUE(upstream.requests().empty());
    ASSERT_EQ(blocks.entries().size(), 1u);
    EXPECT_EQ(blocks.entries()[0].first, upstream.endpoint().address().to_string());
    EXPECT_EQ(blocks.entries()[0].second, "blocked destination address");
  }

  StartProxy(proxy_options);
  const Fetched get = Fetch(running().address(), upstream.url("/path?q=1#fragment"));
  EXPECT_EQ(get.error, "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello /path?q=1 ");

  FetchOptions post;
  post.body = std::string(300 * 1024, 'x');  // more than one buffer of body
  const Fetched posted = Fetch(running().address(), upstream.url("/upload"), post);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "hello /upload " + *post.body);

  post.chunked = true;
  post.body = "chunked body";
  const Fetched chunked = Fetch(running().address(), upstream.url("/chunked"), post);
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "hello /chunked chunked body");

  const std::vector<UpstreamRequest> seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target(), "/path?q=1");
  EXPECT_EQ(seen[0][http::field::host], upstream.authority());
  EXPECT_EQ(seen[0][http::field::connection], "close");
  EXPECT_EQ(seen[1][http::field::content_length], std::to_string(300 * 1024));
  EXPECT_EQ(seen[2][http::field::transfer_encoding], "chunked");
  EXPECT_EQ(blocks.entries().size(), 1u);
}

TEST_F(ProxyForward, HopByHopHeadersNeverCrossTheProxy) {
  HttpUpstream upstream([](const UpstreamRequest&) {
    HttpUpstream::Answer answer = Text("ok");
    answer.response.set("Connection", "X-Upstream-Hop");
    answer.response.set("X-Upstream-Hop", "secret");
    answer.response.set("Keep-Alive", "timeout=5");
    answer.response.set("x-end-to-end", "kept");
    return answer;
  });
  StartProxy();

  FetchOptions options;
  options.headers = {"Proxy-Authorization: Basic dXNlcjpwYXNz",
                     "Connection: X-Client-Hop, , x-other-hop",
                     "X-Client-Hop: 1",
                     "X-Other-Hop: 2",
                     "Keep-Alive: 300",
                     "TE: trailers",
                     "Upgrade: websocket",
                     "Proxy-Connection: keep-alive",
                     "x-custom-header: kept"};
  const Fetched fetched = Fetch(running().address(), upstream.url(), options);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.Header("X-Upstream-Hop"), std::nullopt);
  EXPECT_EQ(fetched.Header("Keep-Alive"), std::nullopt);
  EXPECT_EQ(fetched.Header("X-End-To-End"), "kept");

  const std::vector<UpstreamRequest> seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  for (const std::string_view name : {"Proxy-Authorization", "X-Client-Hop", "X-Other-Hop", "Keep-Alive",
                                      "TE", "Upgrade", "Proxy-Connection"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(seen[0].count(name), 0u);
  }
  EXPECT_EQ(seen[0][http::field::connection], "close");
  // Names travel in canonical form.
  bool canonical = false;
  for (const auto& field : seen[0]) {
    if (field.name_string() == "X-Custom-Header") canonical = field.value() == "kept";
  }
  EXPECT_TRUE(canonical);
}

TEST_F(ProxyForward, HostHeaderIsTheAuthorityAsWrittenWhileTheVettedAddressIsDialled) {
  HttpUpstream upstream([](const UpstreamRequest&) { return Text("ok"); });
  ProxyOptions proxy_options;
  std::atomic<int> lookups{0};
  const Addr address = *Addr::Parse(upstream.endpoint().address().to_string());
  proxy_options.lookup = [&](const Context&, const std::string& host) -> Result<std::vector<Addr>> {
    ++lookups;
    if (host != "Upstream.Example") return Error::Message("unknown host");
    return std::vector<Addr>{address};
  };
  StartProxy(proxy_options);
  const std::string port = std::to_string(upstream.endpoint().port());

  RawClient client(running().address());
  client.Send("GET http://Upstream.Example:" + port + "/x HTTP/1.1\r\nHost: ignored.example\r\n\r\n");
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0][http::field::host], "Upstream.Example:" + port);
  EXPECT_EQ(lookups.load(), 1);
}

TEST_F(ProxyForward, CompressionIsNegotiatedOnTheClientsBehalfOnlyWhenItDidNot) {
  const std::string text(100000, 'z');
  HttpUpstream upstream([&text](const UpstreamRequest& request) {
    HttpUpstream::Answer answer = Text(text);
    if (request[http::field::accept_encoding] == "gzip") {
      answer.response.set(http::field::content_encoding, "gzip");
      answer.response.body() = Gzip(text);
      answer.response.prepare_payload();
    }
    return answer;
  });
  StartProxy();

  // No Accept-Encoding: the proxy asks for gzip and hands on the decoded body.
  const Fetched plain = Fetch(running().address(), upstream.url());
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, text);
  EXPECT_EQ(plain.Header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(plain.Header("Content-Length"), std::nullopt);

  // The client's own Accept-Encoding: the encoded body passes untouched.
  FetchOptions own;
  own.headers = {"Accept-Encoding: gzip"};
  const Fetched encoded = Fetch(running().address(), upstream.url(), own);
  EXPECT_EQ(encoded.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(encoded.body, Gzip(text));

  // A Range request and HEAD are not given an Accept-Encoding.
  FetchOptions range;
  range.headers = {"Range: bytes=0-9"};
  Fetch(running().address(), upstream.url(), range);
  FetchOptions head;
  head.head = true;
  const Fetched headed = Fetch(running().address(), upstream.url(), head);
  EXPECT_EQ(headed.status, 200);
  EXPECT_EQ(headed.Header("Content-Length"), std::to_string(text.size()));

  const std::vector<UpstreamRequest> seen = upstream.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0][http::field::accept_encoding], "gzip");
  EXPECT_EQ(seen[2].count(http::field::accept_encoding), 0u);
  EXPECT_EQ(seen[3].count(http::field::accept_encoding), 0u);
}

TEST_F(ProxyForward, CorruptCompressedBodyCutsTheResponseShort) {
  HttpUpstream upstream([](const UpstreamRequest&) {
    HttpUpstream::Answer answer = Text(Gzip(std::string(50000, 'q')).substr(0, 40) + "garbage");
    answer.response.set(http::field::content_encoding, "gzip");
    return answer;
  });
  StartProxy();
  const Fetched fetched = Fetch(running().address(), upstream.url());
  EXPECT_EQ(fetched.status, 200);
  EXPECT_NE(fetched.error, "");  // the chunked response never ends properly
}

TEST_F(ProxyForward, BodyFramingFollowsTheClientAndAShortBodyIsCut) {
  const std::string body(100000, 'b');
  GreetAndCloseUpstream until_close("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  GreetAndCloseUpstream short_body("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 's'));
  GreetAndCloseUpstream long_short_body("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" +
                                        std::string(300000, 'l'));
  StartProxy();

  // A body that runs to the upstream's end of stream: chunked for an HTTP/1.1 client, to
  // the end of the connection for an HTTP/1.0 one.
  const Fetched v11 = Fetch(running().address(), "http://" + until_close.authority() + "/");
  EXPECT_EQ(v11.error, "");
  EXPECT_EQ(v11.body, body);
  EXPECT_EQ(v11.Header("Transfer-Encoding"), "chunked");
  FetchOptions old;
  old.http_version = "1.0";
  const Fetched v10 = Fetch(running().address(), "http://" + until_close.authority() + "/", old);
  EXPECT_EQ(v10.error, "");
  EXPECT_EQ(v10.body, body);
  EXPECT_EQ(v10.Header("Transfer-Encoding"), std::nullopt);

  // A length the upstream names as hop-by-hop does not reach the client; the body is then
  // framed by the proxy instead of being left without an end.
  GreetAndCloseUpstream hop_length(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Content-Length\r\n\r\nhello");
  const Fetched framed = Fetch(running().address(), "http://" + hop_length.authority() + "/");
  EXPECT_EQ(framed.error, "");
  EXPECT_EQ(framed.body, "hello");
  EXPECT_EQ(framed.Header("Content-Length"), std::nullopt);
  EXPECT_EQ(framed.Header("Transfer-Encoding"), "chunked");

  // Fewer bytes than announced: the status arrives, the response is cut short.
  const Fetched cut = Fetch(running().address(), "http://" + short_body.authority() + "/");
  EXPECT_EQ(cut.status, 200);
  EXPECT_NE(cut.error, "");
  EXPECT_EQ(cut.body, std::string(500, 's'));
  const Fetched long_cut = Fetch(running().address(), "http://" + long_short_body.authority() + "/");
  EXPECT_EQ(long_cut.status, 200);
  EXPECT_NE(long_cut.error, "");
  EXPECT_EQ(long_cut.body.size(), 300000u);
}

TEST_F(ProxyForward, UpstreamFailuresAnswer502) {
  ProxyOptions proxy_options;
  proxy_options.limits.response_header = 300ms;
  StartProxy(proxy_options, {}, &clock());

  // Nothing listens there: connection refused.
  tcp::endpoint unused;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    testing::ListenOnAllowedPort(acceptor);
    unused = acceptor.local_endpoint();
  }
  ExpectRefusalResponse(Fetch(running().address(), "http://" + testing::EndpointText(unused) + "/"), 502,
                        "upstream failed\n");

  // An upstream that never answers: the response-header deadline.
  HttpUpstream silent([](const UpstreamRequest&) {
    HttpUpstream::Answer answer;
    answer.never = true;
    return answer;
  });
  auto fetched = std::async(std::launch::async, [&] { return Fetch(running().address(), silent.url()); });
  for (int i = 0; i < 1000 && silent.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(silent.requests().empty());
  EXPECT_TRUE(AdvanceUntil(300ms, 5, [&fetched](std::chrono::milliseconds look) {
    return fetched.wait_for(look) == std::future_status::ready;
  }));
  ExpectRefusalResponse(fetched.get(), 502, "upstream failed\n");
}

// --- Request targets and vetting ----------------------------------------------------------

TEST(ProxyTargets, NonProxyRequestsGet400AndTargetsWithoutAPortGet403) {
  ProxyOptions proxy_options;
  BlockLog blocks;
  proxy_options.on_block = blocks.Callback();
  Proxy proxy(MakePolicy(), proxy_options);
  RunningProxy running(proxy);
  const std::string kBadTarget = "HTTP proxy requires absolute http URL or CONNECT\n";
  struct Case {
    std::string request_line;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /origin/form HTTP/1.1", 400, kBadTarget},
      {"GET https://example.com/ HTTP/1.1", 400, kBadTarget},
      {"GET http://user@example.com/ HTTP/1.1", 400, kBadTarget},
      {"GET http://user:pw@example.com/ HTTP/1.1", 400, kBadTarget},
      {"GET http:///no-host HTTP/1.1", 400, kBadTarget},
      {"GET * HTTP/1.1", 400, kBadTarget},
      {"CONNECT example.com HTTP/1.1", 403, std::string(kBlockedBody)},
      {"CONNECT example.com:8000 HTTP/1.1", 403, std::string(kBlockedBody)},
      {"GET http://example.com:8000/ HTTP/1.1", 403, std::string(kBlockedBody)},
      {"CONNECT [fe80::1%eth0]:443 HTTP/1.1", 403, std::string(kBlockedBody)},
  };
  RawClient client(running.address());  // all on one kept-alive connection
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_line);
    ASSERT_TRUE(client.Send(c.request_line + "\r\nHost: example.com\r\n\r\n"));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
    EXPECT_EQ((*response)[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ((*response)["X-Content-Type-Options"], "nosniff");
  }
  const auto entries = blocks.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"", "host:port required"}));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"example.com", "port not allowed"}));
  EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"example.com", "port not allowed"}));
  EXPECT_EQ(entries[3], (std::pair<std::string, std::string>{"fe80::1%eth0", "blocked domain or IP"}));
}

TEST(ProxyTargets, AbsoluteTargetsYieldAuthorityHostAndOriginForm) {
  struct Case {
    std::string target;
    std::optional<std::string> authority;
    std::string host_header;
    std::string origin_form;
  };
  const std::vector<Case> cases = {
      {"http://example.com", "example.com:80", "example.com", "/"},
      {"HTTP://Example.COM/a?b=c", "Example.COM:80", "Example.COM", "/a?b=c"},
      {"http://example.com:/x", "example.com:80", "example.com:", "/x"},
      {"http://example.com:8080?q", "example.com:8080", "example.com:8080", "/?q"},
      {"http://example.com:0080/", "example.com:0080", "example.com:0080", "/"},
      {"http://[::1]:8443/p#frag", "[::1]:8443", "[::1]:8443", "/p"},
      {"http://[fe80::1%25eth0]/", "[fe80::1%eth0]:80", "[fe80::1%25eth0]", "/"},
      {"http://ex%61mple.com/", "example.com:80", "ex%61mple.com", "/"},
      {"http://example.com:http/", std::nullopt, "", ""},
      {"http://exa mple.com/", std::nullopt, "", ""},
      {"http://%zz/", std::nullopt, "", ""},
      {"http://@example.com/", std::nullopt, "", ""},
      {"ftp://example.com/", std::nullopt, "", ""},
      {"//example.com/", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<AbsoluteTarget> parsed = ParseAbsoluteTarget(c.target);
    ASSERT_EQ(parsed.has_value(), c.authority.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->authority, *c.authority);
    EXPECT_EQ(parsed->host_header, c.host_header);
    EXPECT_EQ(parsed->origin_form, c.origin_form);
  }
}

TEST(ProxyResolve, VettingStepsInOrder) {
  ProxyOptions proxy_options;
  std::vector<std::string> looked_up;
  const std::map<std::string, std::vector<std::string>> names = {
      {"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
      {"mixed.example", {"93.184.216.34", "192.168.1.1"}},
      {"listed.example", {"93.184.216.34", "203.0.113.9"}},
      {"loopback.example", {"127.0.0.1"}},
      {"mapped.example", {"::ffff:93.184.216.34"}},
      {"empty.example", {}},
  };
  proxy_options.lookup = [&](const Context&, const std::string& host) -> Result<std::vector<Addr>> {
    looked_up.push_back(host);
    const auto found = names.find(host);
    if (found == names.end()) return Error::Message("no such host");
    std::vector<Addr> out;
    for (const std::string& text : found->second) out.push_back(*Addr::Parse(text));
    return out;
  };

  struct Case {
    std::string authority;
    std::string host;
    std::string reason;  // empty: vetted
    std::string dial;
  };
  const std::vector<Case> cases = {
      {"example.com", "", "host:port required", ""},
      {":443", "", "host:port required", ""},
      {"[::1]", "", "host:port required", ""},
      {"public.example:22", "public.example", "port not allowed", ""},
      {"public.example:0443", "public.example", "port not allowed", ""},
      {"public.example:https", "public.example", "port not allowed", ""},
      {"public.example:", "public.example", "port not allowed", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "blocked domain or IP", ""},
      {std::string("a\0b:443", 7), std::string("a\0b", 3), "blocked domain or IP", ""},
      {"www.blocked.example:443", "www.blocked.example", "blocked domain or IP", ""},
      {"10.1.2.3:443", "10.1.2.3", "blocked domain or IP", ""},
      {"nowhere.example:443", "nowhere.example", "DNS resolution failed", ""},
      {"empty.example:443", "empty.example", "DNS resolution failed", ""},
      {"mixed.example:443", "mixed.example", "blocked destination address", ""},
      {"listed.example:443", "listed.example", "blocked destination address", ""},
      {"loopback.example:80", "loopback.example", "blocked destination address", ""},
      {"192.168.0.1:443", "192.168.0.1", "blocked destination address", ""},
      {"[::ffff:127.0.0.1]:443", "::ffff:127.0.0.1", "blocked destination address", ""},
      {"[::]:443", "::", "blocked destination address", ""},
      {"224.0.0.1:80", "224.0.0.1", "blocked destination address", ""},
      {"169.254.1.1:80", "169.254.1.1", "blocked destination address", ""},
      {"[fd00::1]:80", "fd00::1", "blocked destination address", ""},
      {"[ff02::1]:80", "ff02::1", "blocked destination address", ""},
      {"public.example:8443", "public.example", "", "93.184.216.34:8443"},
      {"mapped.example:80", "mapped.example", "", "93.184.216.34:80"},
      {"93.184.216.34:443", "93.184.216.34", "", "93.184.216.34:443"},
      {"[2606:2800:220:1::1]:8080", "2606:2800:220:1::1", "", "[2606:2800:220:1::1]:8080"},
      // Shared address space and documentation: not globally reachable either.
      {"100.64.0.1:80", "100.64.0.1", "blocked destination address", ""},
      {"[2001:db8::1]:8080", "2001:db8::1", "blocked destination address", ""},
  };
  Proxy proxy(MakePolicy({"blocked.example"}, {"10.0.0.0/8", "203.0.113.0/24"}), proxy_options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    const Proxy::Vetted vetted = proxy.Resolve(Context(), c.authority);
    EXPECT_EQ(vetted.host, c.host);
    EXPECT_EQ(vetted.error.text(), c.reason);
    EXPECT_EQ(vetted.dial, c.dial);
  }
  // Only names were looked up, and only after the earlier steps passed.
  EXPECT_EQ(looked_up,
            (std::vector<std::string>{"nowhere.example", "empty.example", "mixed.example", "listed.example",
                                      "loopback.example", "public.example", "mapped.example"}));

  ProxySeams seams;
  seams.allow_private = true;
  Proxy open(MakePolicy({"blocked.example"}, {"10.0.0.0/8", "203.0.113.0/24"}), proxy_options, seams);
  EXPECT_EQ(open.Resolve(Context(), "loopback.example:80").dial, "127.0.0.1:80");
  EXPECT_EQ(open.Resolve(Context(), "[::ffff:10.9.9.9]:80").error.text(), "blocked domain or IP");
  EXPECT_EQ(open.Resolve(Context(), "[::ffff:192.168.1.1]:80").dial, "192.168.1.1:80");
  EXPECT_EQ(open.Resolve(Context(), "listed.example:80").error.text(), "blocked destination address");

  // A new policy applies to the next vetting.
  open.SetPolicy(MakePolicy({"public.example"}));
  EXPECT_EQ(open.Resolve(Context(), "public.example:443").error.text(), "blocked domain or IP");
  EXPECT_EQ(open.Resolve(Context(), "10.1.2.3:443").dial, "10.1.2.3:443");
}

// IPv6 addresses that carry an IPv4 address (NAT64, 6to4, Teredo, IPv4-compatible and
// IPv4-translated forms) reach that IPv4 host, so they are judged by it for the blocked
// networks and the private rule; IPv4 ranges that reach no host are refused like the
// unspecified address.
TEST(ProxyResolve, AddressesThatCarryIPv4AreVettedByIt) {
  ProxyOptions proxy_options;
  proxy_options.lookup = [](const Context&, const std::string& host) -> Result<std::vector<Addr>> {
    if (host == "nat64.example") return std::vector<Addr>{*Addr::Parse("64:ff9b::7f00:1")};
    return Error::Message("no such host");
  };
  struct Case {
    std::string authority;
    std::string reason;  // empty: vetted
    bool private_only;   // refused only by the private rule: let through with allow_private
  };
  const std::string kAddress = "blocked destination address";
  const std::vector<Case> cases = {
      {"[64:ff9b::203.0.113.5]:443", kAddress, false},
      {"[64:ff9b::cb00:7105]:443", kAddress, false},
      {"[2002:cb00:7105::1]:443", kAddress, false},
      {"[::203.0.113.5]:443", kAddress, false},
      {"[::ffff:0:203.0.113.5]:443", kAddress, false},
      {"[::127.0.0.1]:443", kAddress, true},
      {"[::ffff:0:127.0.0.1]:443", kAddress, true},
      {"[2002:7f00:1::]:443", kAddress, true},
      {"[64:ff9b::10.0.0.1]:80", kAddress, true},
      {"[64:ff9b::169.254.169.254]:80", kAddress, true},
      {"nat64.example:80", kAddress, true},
      {"0.0.0.0:80", kAddress, true},
      {"0.1.2.3:80", kAddress, true},
      {"240.0.0.1:80", kAddress, true},
      {"255.255.255.255:80", kAddress, true},
      {"[::ffff:255.255.255.255]:80", kAddress, true},
      {"[::0.0.0.2]:80", kAddress, true},
      {"[64:ff9b::93.184.216.34]:443", "", false},
      {"[2001:0:4136:e378:8000:63bf:a247:27dd]:443", "", false},        // Teredo, client 93.184.216.34
      {"[2001:0:4136:e378:8000:63bf:f5ff:fffe]:443", kAddress, true},   // Teredo, client 10.0.0.1
      {"[2001:0:4136:e378:8000:63bf:34ff:8efa]:443", kAddress, false},  // Teredo, client 203.0.113.5
      {"[2002:5db8:d822::1]:443", "", false},
      {"[::93.184.216.34]:443", "", false},
      {"[64:ff9b:0:0:1::7f00:1]:443", "", false},  // outside 64:ff9b::/96
      {"1.0.0.0:80", "", false},
      {"223.255.255.255:80", "", false},
  };
  for (const bool allow_private : {false, true}) {
    ProxySeams seams;
    seams.allow_private = allow_private;
    Proxy proxy(MakePolicy({}, {"203.0.113.0/24"}), proxy_options, seams);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.authority + (allow_private ? " with private destinations allowed" : ""));
      const Proxy::Vetted vetted = proxy.Resolve(Context(), c.authority);
      const std::string want = allow_private && c.private_only ? "" : c.reason;
      EXPECT_EQ(vetted.error.text(), want);
      if (want.empty()) {
        EXPECT_FALSE(vetted.dial.empty());
        EXPECT_EQ(IsPrivateDestination(vetted.address), c.private_only);
      }
    }
  }

  // What is carried, and what is not.
  const std::vector<std::pair<std::string, std::string>> carried = {
      {"64:ff9b::203.0.113.5", "203.0.113.5"},
      {"2002:cb00:7105:ffff::", "203.0.113.5"},
      {"::1.2.3.4", "1.2.3.4"},
      {"::ffff:0:1.2.3.4", "1.2.3.4"},
      {"::2", "0.0.0.2"},
      {"::", "invalid IP"},
      {"::1", "invalid IP"},
      {"::ffff:1.2.3.4", "invalid IP"},
      {"1.2.3.4", "invalid IP"},
      {"2001:db8::1.2.3.4", "invalid IP"},
      {"64:ff9b::1:0:0", "invalid IP"},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", "10.0.0.1"},
      {"64:ff9b:1::1.2.3.4", "invalid IP"},
  };
  for (const auto& [text, want] : carried) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CarriedIPv4(*Addr::Parse(text)).ToString(), want);
  }
}

TEST(ProxyResolve, LookupsEndAtTheirDeadline) {
  ManualClock clock;
  std::promise<void> asked;
  ProxyOptions proxy_options;
  proxy_options.limits.lookup = 50ms;
  proxy_options.lookup = [&asked](const Context& ctx, const std::string&) -> Result<std::vector<Addr>> {
    asked.set_value();
    ctx.Wait();  // a resolver that never answers
    return ctx.Err();
  };
  ProxySeams seams;
  seams.clock = &clock;
  Proxy proxy(MakePolicy(), proxy_options, seams);
  auto vetted =
      std::async(std::launch::async, [&proxy] { return proxy.Resolve(Context(), "slow.example:443"); });
  // The lookup's limit counts from before the resolver is asked. Should the resolver never
  // be asked, the clock still moves past the limit, or the lookup under way would hold the
  // test until ctest's timeout instead of failing it.
  if (asked.get_future().wait_for(10s) != std::future_status::ready) {
    clock.Advance(1h);
    FAIL() << "the resolver was not asked";
  }
  clock.Advance(49ms);
  EXPECT_EQ(vetted.wait_for(0ms), std::future_status::timeout);
  clock.Advance(1ms);
  ASSERT_EQ(vetted.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(vetted.get().error.text(), "DNS resolution failed");
}

TEST(ProxyResolve, SystemResolverAnswersForLocalhost) {
  // The real resolver, through the hosts file: localhost is loopback and so refused.
  ProxyOptions proxy_options;
  Proxy proxy(MakePolicy(), proxy_options);
  EXPECT_EQ(proxy.Resolve(Context(), "localhost:80").error.text(), "blocked destination address");
  ProxySeams seams;
  seams.allow_private = true;
  Proxy open(MakePolicy(), proxy_options, seams);
  const Proxy::Vetted vetted = open.Resolve(Context(), "localhost:80");
  EXPECT_TRUE(vetted.error.ok()) << vetted.error.text();
  EXPECT_TRUE(vetted.dial == "127.0.0.1:80" || vetted.dial == "[::1]:80") << vetted.dial;
}

// --- Tunnels ------------------------------------------------------------------------------

TEST_F(ProxyTunnel, TlsThroughConnect) {
  kesto::testing::TestCA ca;
  TlsUpstream upstream(ca.cert_file(), ca.key_file());
  ProxyOptions proxy_options;
  // The certificate names localhost; the name leads to the test server's address.
  const Addr address = *Addr::Parse(upstream.endpoint().address().to_string());
  proxy_options.lookup = [address](const Context&, const std::string&) -> Result<std::vector<Addr>> {
    return std::vector<Addr>{address};
  };
  StartProxy(proxy_options);
  FetchOptions options;
  options.ca_file = ca.ca_file();
  const Fetched fetched = Fetch(
      running().address(), "https://localhost:" + std::to_string(upstream.endpoint().port()) + "/", options);
  EXPECT_EQ(fetched.error, "");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "tls ok");
}

TEST_F(ProxyTunnel, EarlyBytesAreKeptAndTheClientsCloseEndsBothSides) {
  EchoUpstream upstream;
  StartProxy();

  RawClient client(running().address());
  // The request and the first tunnel bytes in one write, as a hurried client sends them.
  ASSERT_TRUE(client.Send("CONNECT " + upstream.authority() + " HTTP/1.1\r\nHost: x\r\n\r\nearly bytes"));
  const auto established = client.ReadResponse(true);
  ASSERT_TRUE(established);
  EXPECT_EQ(established->result_int(), 200);
  EXPECT_EQ(established->reason(), "Connection Established");
  EXPECT_EQ(client.ReadExactly(11), "early bytes");
  ASSERT_TRUE(client.Send("more"));
  EXPECT_EQ(client.ReadExactly(4), "more");

  // No half-close: the client's end of stream closes the upstream side at once, and the
  // client's side too.
  client.ShutdownSend();
  EXPECT_TRUE(upstream.WaitEnded(1, 5s));
  EXPECT_TRUE(client.ClosedWithin(5s));
}

TEST_F(ProxyTunnel, ReplyInFlightIsDeliveredBeforeTheUpstreamsCloseEndsTheTunnel) {
  // More than a pipe holds, and long enough for a tunnel to switch to its bulk pipe
  // midway; varied bytes, so that a lost or repeated piece shows.
  std::string reply(8 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  GreetAndCloseUpstream upstream(reply);
  StartProxy();

  RawClient client(running().address());
  ASSERT_TRUE(client.Send("CONNECT " + upstream.authority() + " HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.ReadResponse(true));
  EXPECT_EQ(client.ReadUntilClosed(), reply);
}

TEST_F(ProxyTunnel, ConnectFailureAnswers502) {
  tcp::endpoint unused;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    testing::ListenOnAllowedPort(acceptor);
    unused = acceptor.local_endpoint();
  }
  StartProxy();
  RawClient client(running().address());
  ASSERT_TRUE(client.Send("CONNECT " + testing::EndpointText(unused) + " HTTP/1.1\r\n\r\n"));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 502);
  EXPECT_EQ(response->body(), "upstream failed\n");
}

TEST_F(ProxyTunnel, DeadlineCutsABusyTunnel) {
  EchoUpstream upstream;
  ProxyOptions proxy_options;
  proxy_options.limits.tunnel = 400ms;
  StartProxy(proxy_options, {}, &clock());

  RawClient client(running().address());
  ASSERT_TRUE(client.Send("CONNECT " + upstream.authority() + " HTTP/1.1\r\n\r\n"));
  // The tunnel's limit is counted from before this answer.
  ASSERT_TRUE(client.ReadResponse(true));
  size_t echoed = 0;
  const auto echo = [&client, &echoed] {
    if (!client.Send("0123456789")) return false;
    const std::string back = client.ReadExactly(10);
    echoed += back.size();
    return back.size() == 10;
  };
  // Data keeps flowing both ways while the proxy's clock moves on; the tunnel must be cut
  // at its limit even though it is never idle, and not before.
  for (int tenth = 0; tenth < 10; ++tenth) {
    ASSERT_TRUE(echo()) << "cut after " << (tenth * 40) << " ms";
    clock().Advance(40ms);
  }
  bool cut = false;
  for (const auto give_up = std::chrono::steady_clock::now() + 10s;
       !cut && std::chrono::steady_clock::now() < give_up;) {
    cut = !echo();
  }
  EXPECT_TRUE(cut);
  EXPECT_GT(echoed, 0u);
  EXPECT_TRUE(upstream.WaitEnded(1, 5s));
}

TEST_F(ProxyAdmission, FullSlotsAnswer503AtOnceAndFreeSlotsServeAgain) {
  EchoUpstream upstream;
  HttpUpstream web([](const UpstreamRequest&) { return Text("served"); });
  ProxyOptions proxy_options;
  // No holder has been idle long enough to give way: the slots are all working.
  proxy_options.limits.reclaim_idle = 24h;
  StartProxy(proxy_options);

  std::vector<std::unique_ptr<RawClient>> tunnels;
  for (size_t i = 0; i < Proxy::kMaxRequests; ++i) {
    auto client = std::make_unique<RawClient>(running().address());
    ASSERT_TRUE(client->Send("CONNECT " + upstream.authority() + " HTTP/1.1\r\n\r\n"));
    const auto response = client->ReadResponse(true);
    ASSERT_TRUE(response) << i;
    ASSERT_EQ(response->result_int(), 200) << i;
    tunnels.push_back(std::move(client));
  }
  EXPECT_EQ(proxy().InProgress(), Proxy::kMaxRequests);

  // The 129th request, a tunnel or a plain request, is refused without waiting.
  RawClient extra(running().address());
  ASSERT_TRUE(extra.Send("CONNECT " + upstream.authority() + " HTTP/1.1\r\n\r\n"));
  auto busy = extra.ReadResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->result_int(), 503);
  EXPECT_EQ(busy->body(), "proxy busy\n");
  ExpectRefusalResponse(Fetch(running().address(), web.url()), 503, "proxy busy\n");

  // One tunnel ends: its slot serves the next request.
  tunnels.back()->ShutdownSend();
  ASSERT_TRUE(tunnels.back()->ClosedWithin(5s));
  for (int i = 0; i < 500 && proxy().InProgress() >= Proxy::kMaxRequests; ++i)
    std::this_thread::sleep_for(10ms);
  const Fetched served = Fetch(running().address(), web.url());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "served");
}

// With every slot held, a new request takes the slot of the holder that has moved no byte
// for longest, a tunnel before any plain exchange: 128 idle tunnels or 128 trickled bodies
// no longer keep every other client out. (reclaim_idle is 0 here, so which holder gives
// way follows from the order the holders last moved, not from how long the test takes.)
TEST_F(ProxyAdmission, WithEverySlotHeldTheLongestIdleGivesWay) {
  EchoUpstream echo;
  HttpUpstream web([](const UpstreamRequest&) { return Text("served"); });
  StallUpstream stall({});  // reads a request's head and never answers
  ProxyOptions proxy_options;
  proxy_options.limits.reclaim_idle = 0ns;
  // Only reclaiming may end an exchange here.
  proxy_options.limits.body_rate_window = 24h;
  proxy_options.limits.response_header = 24h;
  StartProxy(proxy_options);
  const auto all_held = [this] {
    for (int i = 0; i < 1000 && proxy().InProgress() < Proxy::kMaxRequests; ++i)
      std::this_thread::sleep_for(10ms);
    return proxy().InProgress() == Proxy::kMaxRequests;
  };
  const auto open_tunnel = [&](std::vector<std::unique_ptr<RawClient>>& into) {
    auto client = std::make_unique<RawClient>(running().address());
    ASSERT_TRUE(client->Send("CONNECT " + echo.authority() + " HTTP/1.1\r\n\r\n"));
    const auto response = client->ReadResponse(true);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->result_int(), 200);
    into.push_back(std::move(client));
  };
  // A request body that has started and then only holds its place.
  const auto start_trickle = [&](std::vector<std::unique_ptr<RawClient>>& into) {
    auto client = std::make_unique<RawClient>(running().address());
    ASSERT_TRUE(
        client->Send("POST " + stall.url() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab"));
    into.push_back(std::move(client));
  };
  const auto still_open = [](RawClient& client) { return !client.ClosedWithin(100ms); };

  {
    SCOPED_TRACE("128 idle tunnels");
    std::vector<std::unique_ptr<RawClient>> tunnels;
    for (size_t i = 0; i < Proxy::kMaxRequests; ++i) open_tunnel(tunnels);
    ASSERT_TRUE(all_held());
    const Fetched served = Fetch(running().address(), web.url());
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "served");
    // The tunnel idle the longest, the first, gave way; the others still carry bytes.
    EXPECT_TRUE(tunnels.front()->ClosedWithin(5s));
    ASSERT_TRUE(tunnels.back()->Send("ping"));
    EXPECT_EQ(tunnels.back()->ReadExactly(4), "ping");
    EXPECT_TRUE(still_open(*tunnels[1]));
  }
  ASSERT_TRUE(echo.WaitEnded(static_cast<int>(Proxy::kMaxRequests), 10s));

  {
    SCOPED_TRACE("128 trickled request bodies");
    std::vector<std::unique_ptr<RawClient>> tricklers;
    for (size_t i = 0; i < Proxy::kMaxRequests; ++i) {
      start_trickle(tricklers);
      // One at a time, so that the order in which they last moved is the order here.
      for (int wait = 0; wait < 1000 && proxy().InProgress() <= i; ++wait) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(all_held());
    const Fetched served = Fetch(running().address(), web.url());
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "served");
    EXPECT_TRUE(tricklers.front()->ClosedWithin(5s));
    EXPECT_TRUE(still_open(*tricklers.back()));
  }
  ASSERT_TRUE(stall.WaitClosed(static_cast<int>(Proxy::kMaxRequests), 10s));

  {
    SCOPED_TRACE("a stalled exchange idle longer than the idle tunnels");
    std::vector<std::unique_ptr<RawClient>> stalled;
    start_trickle(stalled);
    for (int wait = 0; wait < 1000 && proxy().InProgress() < 1; ++wait) std::this_thread::sleep_for(1ms);
    std::vector<std::unique_ptr<RawClient>> tunnels;
    for (size_t i = 1; i < Proxy::kMaxRequests; ++i) open_tunnel(tunnels);
    ASSERT_TRUE(all_held());
    const Fetched served = Fetch(running().address(), web.url());
    EXPECT_EQ(served.status, 200);
    // A tunnel gives way first.
    EXPECT_TRUE(tunnels.front()->ClosedWithin(5s));
    EXPECT_TRUE(still_open(*stalled.front()));
  }
}

// --- Server limits and lifecycle ----------------------------------------------------------

TEST_F(ProxyServer, SlowHeaderIsCutAtTheHeaderDeadline) {
  ProxyOptions proxy_options;
  ServeOptions options;
  options.read_header_timeout = 300ms;
  StartProxy(proxy_options, options, &clock());

  // One byte every 20 ms of the proxy's clock: the whole header would take about 1.4 s.
  // The deadline counts from the accept, which may come after the first bytes; once its
  // 300 ms may have passed, each byte waits a moment for the sweep to see it.
  RawClient client(running().address());
  // A moment for the accept, so that the trickle usually starts with the deadline armed.
  EXPECT_FALSE(client.ClosedWithin(20ms));
  const std::string request =
      "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nX-Slow: " + std::string(30, 'a') + "\r\n\r\n";
  bool cut = false;
  std::chrono::nanoseconds passed{0};
  for (const char c : request) {
    if (!client.Send(std::string_view(&c, 1))) {
      cut = true;
      break;
    }
    clock().Advance(20ms);
    passed += 20ms;
    if (passed >= options.read_header_timeout && client.ClosedWithin(50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "the slow header was read to its end";
}

TEST_F(ProxyServer, HeaderDeadlineOfALaterRequestCountsFromItsFirstByte) {
  HttpUpstream upstream([](const UpstreamRequest&) { return Text("ok"); });
  ProxyOptions proxy_options;
  ServeOptions options;
  options.read_header_timeout = 300ms;
  StartProxy(proxy_options, options, &clock());

  RawClient client(running().address());
  const std::string request = "GET " + upstream.url() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client.Send(request));
  ASSERT_TRUE(client.ReadResponse());
  // Idle for longer than the header deadline on the proxy's clock, long enough in real
  // time for the sweep to have looked, then a prompt request: still served.
  clock().Advance(500ms);
  EXPECT_FALSE(client.ClosedWithin(100ms)) << "the idle connection was cut at the header deadline";
  ASSERT_TRUE(client.Send(request));
  const auto second = client.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result_int(), 200);
}

// A response body and a request body of n bytes, each trickled through the proxy at
// proxy_address one byte at a time, its clock moved on by gap between bytes, arrive whole.
// Each byte has passed the proxy before the clock moves: the gap is all the time it sees.
void ExpectTrickledBodiesPass(const std::string& proxy_address, ManualClock& clock, int n,
                              std::chrono::milliseconds gap) {
  const auto count = static_cast<size_t>(n);
  {
    SCOPED_TRACE("response body");
    RawUpstream slow;
    RawClient client(proxy_address);
    ASSERT_TRUE(client.Send("GET " + slow.url() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::unique_ptr<RawClient> served = slow.Accept();
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->ReadHead().ends_with("\r\n\r\n"));
    ASSERT_TRUE(served->Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n"));
    std::string body;
    for (int i = 0; i < n; ++i) {
      if (i > 0) clock.Advance(gap);
      ASSERT_TRUE(served->Send("x"));
      // The header leaves with the first piece of the body.
      if (i == 0) {
        ASSERT_TRUE(client.ReadHead().starts_with("HTTP/1.1 200 OK\r\n"));
      }
      body += client.ReadExactly(1);
      ASSERT_EQ(body.size(), static_cast<size_t>(i) + 1) << "cut";
    }
    EXPECT_EQ(body, std::string(count, 'x'));
  }
  {
    SCOPED_TRACE("request body");
    RawUpstream echo;
    RawClient client(proxy_address);
    ASSERT_TRUE(client.Send("POST " + echo.url() +
                            " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n"));
    std::unique_ptr<RawClient> served = echo.Accept();
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->ReadHead().ends_with("\r\n\r\n"));
    std::string body;
    for (int i = 0; i < n; ++i) {
      if (i > 0) clock.Advance(gap);
      ASSERT_TRUE(client.Send("y"));
      body += served->ReadExactly(1);
      ASSERT_EQ(body.size(), static_cast<size_t>(i) + 1) << "cut";
    }
    ASSERT_TRUE(served->Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + body));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), std::string(count, 'y'));
  }
}

// A body that stops on its way, from the client or from the upstream, is cut once the
// idle limit passes without a byte of it: otherwise a few connections that each send two
// bytes of a declared body would hold every place of the proxy(). The client of a stalled
// response still has its status.
TEST_F(ProxyServer, BodiesThatStopAreCutAtTheIdleLimit) {
  ProxyOptions proxy_options;
  ServeOptions options;
  options.idle_timeout = 300ms;
  StartProxy(proxy_options, options, &clock());
  // The proxy's clock passes the idle limit (again, should the first step have come before
  // the proxy armed it): far below every other limit, the rate floor's window among them.
  const auto idle_passes = [this, &options](StallUpstream& upstream) {
    // Not before the request has reached the upstream: the body's limit is armed after it.
    EXPECT_TRUE(upstream.WaitHeads(1, 10s));
    return AdvanceUntil(options.idle_timeout, 5,
                        [&upstream](std::chrono::milliseconds look) { return upstream.WaitClosed(1, look); });
  };

  struct RequestCase {
    std::string name;
    std::string framing;  // header lines
    std::string sent;     // the start of the body, and then nothing
  };
  const std::vector<RequestCase> requests = {
      {"declared length", "Content-Length: 100\r\n", "ab"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "a\r\n12345"},
  };
  for (const RequestCase& c : requests) {
    SCOPED_TRACE("request body, " + c.name);
    StallUpstream upstream({});
    RawClient client(running().address());
    ASSERT_TRUE(
        client.Send("POST " + upstream.url() + " HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.sent));
    EXPECT_TRUE(idle_passes(upstream));
    EXPECT_TRUE(client.ClosedWithin(10s));
    EXPECT_TRUE(upstream.WaitClosed(1, 10s));
    EXPECT_TRUE(Released());
  }

  struct ResponseCase {
    std::string name;
    std::string sent;  // the response as far as it comes
  };
  const std::vector<ResponseCase> responses = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n12345"},
      {"header only", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"long declared length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(200000, 'l')},
  };
  for (const ResponseCase& c : responses) {
    SCOPED_TRACE("response body, " + c.name);
    StallUpstream upstream({c.sent});
    RawClient client(running().address());
    ASSERT_TRUE(client.Send("GET " + upstream.url() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(idle_passes(upstream));
    const std::string got = client.ReadUntilClosed(10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
    EXPECT_TRUE(client.ClosedWithin(100ms));
    EXPECT_TRUE(upstream.WaitClosed(1, 10s));
    EXPECT_TRUE(Released());
  }

  // Bodies that keep moving, however slowly, are not cut: every piece comes well within
  // the idle limit, the whole takes longer than it.
  ExpectTrickledBodiesPass(running().address(), clock(), 6, 100ms);
}

// A body must move at least body_rate_bytes in every body_rate_window, in either
// direction, however regularly its pieces come: a client trickling its request body, an
// upstream trickling its response and a client that stops reading a long response all end
// the exchange (the idle limit, 30 s by default, never passes here). A body above the
// floor is not cut.
TEST_F(ProxyServer, BodiesBelowTheRateFloorAreCut) {
  ProxyOptions proxy_options;
  proxy_options.limits.body_rate_bytes = 1024;
  proxy_options.limits.body_rate_window = 200ms;
  StartProxy(proxy_options, {}, &clock());
  // A byte every 20 ms of the proxy's clock, each passed on before the clock moves: within
  // the window (counted from before the first byte) nothing is cut; once it has passed,
  // the trickle goes on until the proxy cuts it (bounded in real time; the sweep runs on
  // it). trickle() moves one byte and says whether it passed.
  const auto trickle_until_cut = [this](const std::function<bool()>& trickle) {
    for (int step = 1; step < 10; ++step) {
      clock().Advance(20ms);
      if (!trickle()) {
        ADD_FAILURE() << "cut after " << step * 20 << " ms";
        return true;
      }
    }
    for (const auto give_up = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < give_up;) {
      clock().Advance(20ms);
      if (!trickle()) return true;
    }
    return false;
  };

  {
    SCOPED_TRACE("request body, a byte every 20 ms");
    RawUpstream upstream;
    RawClient client(running().address());
    ASSERT_TRUE(
        client.Send("POST " + upstream.url() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx"));
    std::unique_ptr<RawClient> served = upstream.Accept();
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->ReadHead().ends_with("\r\n\r\n"));
    ASSERT_EQ(served->ReadExactly(1), "x");
    const bool cut = trickle_until_cut([&] { return client.Send("x") && served->ReadExactly(1) == "x"; });
    EXPECT_TRUE(cut) << "the trickled body was read on";
    EXPECT_TRUE(served->ClosedWithin(10s));
    EXPECT_TRUE(Released());
  }
  {
    SCOPED_TRACE("response body, a byte every 20 ms");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    RawUpstream upstream;
    RawClient client(running().address());
    ASSERT_TRUE(client.Send("GET " + upstream.url() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::unique_ptr<RawClient> served = upstream.Accept();
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->ReadHead().ends_with("\r\n\r\n"));
    ASSERT_TRUE(served->Send(head + "x"));
    std::string got = client.ReadHead();
    got += client.ReadExactly(1);
    size_t sent = 1;
    const bool cut = trickle_until_cut([&] {
      if (sent == 1000 || !served->Send("x")) return false;
      ++sent;
      const std::string byte = client.ReadExactly(1);
      got += byte;
      return byte == "x";
    });
    EXPECT_TRUE(cut);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
    EXPECT_TRUE(client.ClosedWithin(100ms));
    EXPECT_LT(got.size(), head.size() + 1000);
    EXPECT_TRUE(served->ClosedWithin(10s));
    EXPECT_TRUE(Released());
  }
  {
    SCOPED_TRACE("a client that stops reading a long response");
    constexpr size_t kPiece = 4 * 1024 * 1024;
    constexpr size_t kPieces = 16;  // more than every socket buffer on the way holds
    std::vector<std::string> pieces = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n"};
    for (size_t i = 0; i < kPieces; ++i) pieces.emplace_back(kPiece, 'r');
    StallUpstream upstream(pieces);
    RawClient client(running().address());
    ASSERT_TRUE(client.Send("GET " + upstream.url() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The client reads nothing until the proxy has let the upstream go: once the buffers on
    // the way are full, no byte moves in a window.
    EXPECT_TRUE(
        AdvanceUntil(proxy_options.limits.body_rate_window, 10,
                     [&upstream](std::chrono::milliseconds look) { return upstream.WaitClosed(1, look); }));
    const std::string got = client.ReadUntilClosed(10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
    EXPECT_LT(got.size(), kPiece * kPieces);
    EXPECT_TRUE(Released());
  }

  // Above the floor: a few bytes in every window of a second pass, the same trickle.
  proxy_options.limits.body_rate_bytes = 4;
  proxy_options.limits.body_rate_window = 1s;
  ProxySeams seams;
  seams.allow_private = true;
  seams.clock = &clock();
  Proxy steady(MakePolicy(), proxy_options, seams);
  RunningProxy steady_running(steady);
  ExpectTrickledBodiesPass(steady_running.address(), clock(), 30, 20ms);
}

// Only a length or chunked coding as the last transfer coding frames a request body. Any
// other Transfer-Encoding would leave the body to be read as the next request, and chunk
// lines ended by a bare line feed would leave the parser waiting for ever: both are
// answered 400 at once, the connection closes, and nothing reaches the upstream.
TEST_F(ProxyServer, RequestBodiesWithoutSoundFramingAre400) {
  HttpUpstream upstream([](const UpstreamRequest&) { return Text("ok"); });
  StartProxy();
  const std::string smuggled = "GET " + upstream.url("/smuggled") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string framing;  // header lines
    std::string body;
  };
  const std::vector<Case> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n", smuggled},
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\n", smuggled},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", smuggled},
      {"identity with a length", "Transfer-Encoding: identity\r\nContent-Length: 3\r\n", "abc" + smuggled},
      {"bare line feeds throughout", "Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n"},
      {"bare line feed after a chunk size", "Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n"},
      {"bare line feed in the last chunk", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\n\r\n"},
      {"bare line feed in a trailer", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\nX-T: y\n\r\n"},
      {"endless chunk extension", "Transfer-Encoding: chunked\r\n", "5;x=" + std::string(70000, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(running().address());
    ASSERT_TRUE(
        client.Send("POST " + upstream.url() + " HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.body));
    const std::string got = client.ReadUntilClosed(10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.substr(0, 100);
    EXPECT_TRUE(client.ClosedWithin(100ms));
  }
  for (const UpstreamRequest& request : upstream.requests()) {
    EXPECT_NE(request.target(), "/smuggled");
    EXPECT_NE(request.body(), "hello");
  }

  // Sound chunked framing still goes through, trailer and all.
  RawClient client(running().address());
  ASSERT_TRUE(client.Send("POST " + upstream.url() +
                          " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhel\nl\r\n0\r\nX-T: y\r\n\r\n"));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  ASSERT_FALSE(upstream.requests().empty());
  EXPECT_EQ(upstream.requests().back().body(), "hel\nl");
}

TEST_F(ProxyServer, HeaderLimitIs32768Bytes) {
  HttpUpstream upstream([](const UpstreamRequest&) { return Text("ok"); });
  StartProxy();

  const std::string line = "GET " + upstream.url() + " HTTP/1.1\r\nHost: x\r\n";
  auto with_filler = [&line](size_t total) {
    const std::string head = line + "X-Filler: ";
    return head + std::string(total - head.size() - 4, 'f') + "\r\n\r\n";
  };
  {
    RawClient client(running().address());
    ASSERT_TRUE(client.Send(with_filler(32768)));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
  }
  {
    RawClient client(running().address());
    client.Send(with_filler(40000));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 431);
    EXPECT_TRUE(client.ClosedWithin(5s));
  }
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_F(ProxyServer, ServeAcceptsOnlyLiteralLoopbackAddresses) {
  Proxy unserved(MakePolicy());
  for (const std::string_view address : {"localhost:18097", "0.0.0.0:18097", "127.0.0.1", "10.0.0.1:18097",
                                         "[::1%lo]:18097", "[::]:18097", "example.com:80", "", "[::1]"}) {
    SCOPED_TRACE(address);
    const Error error = Serve(Context(), address, unserved);
    EXPECT_TRUE(error.Is(ErrNotLoopback())) << error.text();
    EXPECT_EQ(error.text(), "proxy must bind a literal loopback address");
  }
  for (const std::string_view address : {"127.0.0.2:0", "[::1]:0", "[::ffff:127.0.0.1]:0"}) {
    SCOPED_TRACE(address);
    auto [ctx, cancel_scope] = Context().WithCancel();
    CancelScope& cancel = cancel_scope;  // clang 14 cannot capture a structured binding
    std::string bound;
    ServeOptions options;
    options.on_listening = [&bound, &cancel](const std::string& text) {
      bound = text;
      cancel();
    };
    const Error error = Serve(ctx, address, unserved, options);
    EXPECT_TRUE(error.ok()) << error.text();
    EXPECT_FALSE(bound.empty());
  }
}

TEST_F(ProxyServer, BindFailureIsReturned) {
  StartProxy();
  const Error error = Serve(Context(), running().address(), proxy());
  EXPECT_EQ(error.text(), "listen tcp " + running().address() + ": address already in use");
}

TEST_F(ProxyServer, CancellationLetsRequestsInProgressFinishAndClosesIdleConnections) {
  HttpUpstream upstream([](const UpstreamRequest&) {
    HttpUpstream::Answer answer = Text("late but whole");
    answer.delay = 300ms;
    return answer;
  });
  StartProxy();

  RawClient idle(running().address());
  RawClient busy(running().address());
  ASSERT_TRUE(busy.Send("GET " + upstream.url() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (upstream.requests().empty()) std::this_thread::sleep_for(5ms);

  std::thread stopper([this] { EXPECT_TRUE(running().Stop().ok()); });
  EXPECT_TRUE(idle.ClosedWithin(2s));
  const auto response = busy.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "late but whole");
  EXPECT_FALSE(response->keep_alive());
  stopper.join();
  // No new connection is accepted.
  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), running().port()), ec);
  EXPECT_TRUE(ec);
}

TEST_F(ProxyServer, GraceEndsRequestsThatDoNotFinishAndTunnelsAreNotWaitedFor) {
  HttpUpstream silent([](const UpstreamRequest&) {
    HttpUpstream::Answer answer;
    answer.never = true;
    return answer;
  });
  EchoUpstream echo;
  ProxyOptions proxy_options;
  ServeOptions options;
  options.shutdown_grace = 300ms;
  StartProxy(proxy_options, options, &clock());

  RawClient tunnel(running().address());
  ASSERT_TRUE(tunnel.Send("CONNECT " + echo.authority() + " HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(tunnel.ReadResponse(true));
  RawClient stuck(running().address());
  ASSERT_TRUE(stuck.Send("GET " + silent.url() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (silent.requests().empty()) std::this_thread::sleep_for(5ms);
  // Closed when shutting down begins, which is when the grace starts.
  RawClient idle(running().address());

  std::thread stopper([this] { EXPECT_TRUE(running().Stop().ok()); });
  EXPECT_TRUE(idle.ClosedWithin(2s));
  clock().Advance(options.shutdown_grace);
  EXPECT_TRUE(stuck.ClosedWithin(2s));
  EXPECT_TRUE(tunnel.ClosedWithin(2s));
  stopper.join();
  EXPECT_EQ(proxy().InProgress(), 0u);
}

}  // namespace
}  // namespace kesto::network
