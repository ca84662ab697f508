// The filtering proxy serving on loopback through Boost.Asio, reached by a plain HTTP client
// over real sockets: forwarding, a CONNECT tunnel and refusals, on every platform.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <string>
#include <utility>

#include "base/hostport.h"
#include "network/make_policy.h"
#include "network/proxy/seams.h"
#include "network/running_proxy.h"
#include "support/scripted_http_server.h"

namespace kesto::network {
namespace {

namespace http = boost::beast::http;
using kesto::testing::ScriptedHttpServer;
using testing::RunningProxy;
using tcp = boost::asio::ip::tcp;

// The upstreams are on loopback: the test seam lets the proxy reach them.
constexpr ProxySeams kLoopbackUpstreams{.allow_private = true};

// An upstream on a loopback address and a port the proxy lets requests reach.
std::unique_ptr<ScriptedHttpServer> UpstreamOnAllowedPort(ScriptedHttpServer::Handler handler) {
  boost::asio::io_context io;
  tcp::acceptor probe(io);
  // Used only to find a port: the probe listens, its endpoint is noted, and it is closed before
  // the real server binds the same address. The endpoint has to be read while the acceptor is
  // still open.
  testing::ListenOnAllowedPort(probe);
  const tcp::endpoint endpoint = probe.local_endpoint();
  probe.close();
  return std::make_unique<ScriptedHttpServer>(std::move(handler), endpoint.address().to_string(),
                                              endpoint.port());
}

// "addr:port" of an upstream on IPv4.
std::string Authority(const ScriptedHttpServer& upstream) {
  return upstream.origin().substr(std::string("http://").size());
}

// Puts the request target into the body, so a test can read from the answer which form of the
// target the upstream received.
ScriptedHttpServer::Reply Hello(const ScriptedHttpServer::Request& request) {
  ScriptedHttpServer::Reply reply;
  reply.pieces = {"hello ", request.target};
  return reply;
}

// A client connection to the proxy.
class ProxyClient {
 public:
  explicit ProxyClient(const std::string& proxy_address) : socket_(io_) {
    auto split = SplitHostPort(proxy_address);
    EXPECT_TRUE(split.ok()) << proxy_address;
    // EXPECT does not leave the constructor, and split must not be dereferenced when it holds an
    // error. The socket then stays unconnected and a later Exchange fails.
    if (!split.ok()) return;
    boost::system::error_code ec;
    const tcp::endpoint endpoint(boost::asio::ip::make_address(split->host),
                                 static_cast<uint16_t>(std::stoi(split->port)));
    static_cast<void>(socket_.connect(endpoint, ec));
    EXPECT_FALSE(ec) << ec.message();
  }

  // Sends a request with target and Host, and reads the answer to it (a CONNECT's answer
  // has no body).
  http::response<http::string_body> Exchange(http::verb method, const std::string& target,
                                             const std::string& host) {
    // The target is written exactly as given, so the caller picks the form: an absolute URL to
    // have the proxy forward, host:port for CONNECT, a bare path once inside a tunnel. 11 is
    // Beast's notation for HTTP/1.1.
    http::request<http::empty_body> request(method, target, 11);
    request.set(http::field::host, host);
    boost::system::error_code ec;
    http::write(socket_, request, ec);
    EXPECT_FALSE(ec) << ec.message();
    http::response_parser<http::string_body> parser;
    // Without this a 200 that carries no length would be read as having a body up to the end of
    // the stream, and the read would wait on a tunnel that stays open.
    if (method == http::verb::connect) parser.skip(true);
    http::read(socket_, buffer_, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release();
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  tcp::socket socket_;
  // Shared by successive calls, because a read may take in more than one response's bytes; what is
  // left over belongs to the next Exchange.
  boost::beast::flat_buffer buffer_;
};

// The client sends an absolute URL, and the upstream must see only the path and query, with its
// own authority as Host.
TEST(ProxyOnLoopback, ForwardsARequestToTheUpstream) {
  auto upstream = UpstreamOnAllowedPort(Hello);
  Proxy proxy(testing::MakePolicy(), ProxyOptions(), kLoopbackUpstreams);
  // Declared after the proxy, so it is destroyed first and serving has ended before the proxy
  // goes.
  RunningProxy running(proxy);
  const std::string authority = Authority(*upstream);

  ProxyClient client(running.address());
  const auto answer = client.Exchange(http::verb::get, "http://" + authority + "/path?q=1", authority);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), "hello /path?q=1");
  const auto requests = upstream->requests();
  // Fatal, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/path?q=1");
  EXPECT_EQ(requests[0].Header("Host"), std::vector<std::string>{authority});
}

// Both exchanges use one client and so one socket: the first opens the tunnel, the second travels
// through it.
TEST(ProxyOnLoopback, TunnelsThroughConnect) {
  auto upstream = UpstreamOnAllowedPort(Hello);
  Proxy proxy(testing::MakePolicy(), ProxyOptions(), kLoopbackUpstreams);
  RunningProxy running(proxy);
  const std::string authority = Authority(*upstream);

  ProxyClient client(running.address());
  const auto opened = client.Exchange(http::verb::connect, authority, authority);
  // Without an established tunnel the next request would go to the proxy itself, so the test stops
  // here.
  ASSERT_EQ(opened.result_int(), 200u);
  // Through the tunnel, the upstream itself answers.
  const auto answer = client.Exchange(http::verb::get, "/through", authority);
  // The target was a bare path, which the proxy answers with 400 when it handles the request
  // itself; a 200 shows that the bytes went through unread.
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), "hello /through");
}

// Each case breaks one rule only and gets a proxy of its own. The upstream is created outside the
// loop, so its request log covers both cases.
TEST(ProxyOnLoopback, RefusesBlockedDestinations) {
  auto upstream = UpstreamOnAllowedPort(Hello);
  const std::string authority = Authority(*upstream);
  struct Case {
    const char* name;
    // True for the blocked domain, so that the private-address rule cannot be what refuses it.
    bool allow_private;
    std::string target;
    std::string host;
  };
  const Case cases[] = {
      {"a loopback address, private destinations refused", false, "http://" + authority + "/", authority},
      {"a blocked domain", true, "http://blocked.example/", "blocked.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyOptions options;
    ProxySeams seams;
    seams.allow_private = c.allow_private;
    // The blocked name never reaches a resolver.
    options.lookup = [](const Context&, const std::string& host) -> Result<std::vector<Addr>> {
      // Neither case should get here: the first host is a literal address and the second is
      // refused by name before resolving.
      return Error::Message("no lookup expected for " + host);
    };
    Proxy proxy(testing::MakePolicy({"blocked.example"}), options, seams);
    RunningProxy running(proxy);
    ProxyClient client(running.address());
    const auto answer = client.Exchange(http::verb::get, c.target, c.host);
    EXPECT_EQ(answer.result_int(), 403u);
  }
  // The 403 shows what the client was told; this shows that no request reached the upstream.
  EXPECT_TRUE(upstream->requests().empty());
}

}  // namespace
}  // namespace kesto::network
