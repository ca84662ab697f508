// The server's own failures: an exception that ends a connection's coroutine goes to the
// proxy's log and the server goes on; one that leaves the server's loop ends serving, and
// the server is torn down with connections still in the middle of their exchanges.

#include "network/proxy/serve.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network/proxy/seams.h"
#include "network/proxy_harness.h"

namespace kesto::network {
namespace {

using namespace std::chrono_literals;
namespace http = testing::http;
using testing::Fetch;
using testing::Fetched;
using testing::HttpUpstream;
using testing::MakePolicy;
using testing::RawClient;
using testing::RunningProxy;
using testing::StallUpstream;
using testing::UpstreamRequest;
using testing::UpstreamResponse;

constexpr std::string_view kThrowingHost = "throws.example";
constexpr std::string_view kExceptionLine = "proxy server: connection ended by an exception: resolver failed";

// Lines given to the proxy's log sink; with throw_after_record, the sink then throws.
class LogLines {
 public:
  explicit LogLines(bool throw_after_record = false) : throw_(throw_after_record) {}

  LogFunction Sink() {
    return [this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      if (throw_) throw std::runtime_error("log sink failed");
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const bool throw_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The upstreams are on loopback: the test seam lets the proxy reach them.
constexpr ProxySeams kLoopbackUpstreams{.allow_private = true};

// A lookup of kThrowingHost throws, as a resolver broken in an unforeseen way could.
ProxyOptions ThrowingLookupOptions(LogLines& log) {
  ProxyOptions options;
  options.lookup = [](const Context&, const std::string& host) -> Result<std::vector<Addr>> {
    if (host == kThrowingHost) throw std::runtime_error("resolver failed");
    return Error::Message("no such host");
  };
  options.log = log.Sink();
  return options;
}

HttpUpstream::Answer Hello(const UpstreamRequest&) {
  HttpUpstream::Answer answer;
  answer.response = UpstreamResponse{http::status::ok, 11};
  answer.response.body() = "hello";
  answer.response.prepare_payload();
  return answer;
}

TEST(ProxyServerFailures, AnExceptionEndsItsConnectionGoesToTheLogAndServingGoesOn) {
  HttpUpstream upstream(Hello);
  LogLines log;
  Proxy proxy(MakePolicy(), ThrowingLookupOptions(log), kLoopbackUpstreams);
  RunningProxy running(proxy);

  RawClient client(running.address());
  ASSERT_TRUE(client.Send("GET http://" + std::string(kThrowingHost) + "/ HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadUntilClosed(), "");  // nothing to answer with: the connection ends

  const Fetched fetched = Fetch(running.address(), upstream.url());
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "hello");

  const Error stopped = running.Stop();
  EXPECT_TRUE(stopped.ok()) << stopped.text();
  EXPECT_EQ(proxy.InProgress(), 0u);  // the place of the request that threw was given back
  EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(kExceptionLine)});
}

// A log sink that throws lets the exception leave the server's loop. The server is then
// destroyed with coroutines suspended in the middle of an exchange, holding body buffers
// of the server's pool: the pool must outlive the frames that give them back (under
// AddressSanitizer, a pool destroyed first is a use after free).
TEST(ProxyServerFailures, ServingEndedByAnExceptionTearsDownExchangesInFlight) {
  HttpUpstream upstream(Hello);
  // A body that starts and then stalls: the exchange holds a buffer while it waits.
  StallUpstream stalled({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc"});
  LogLines log(true);
  Proxy proxy(MakePolicy(), ThrowingLookupOptions(log), kLoopbackUpstreams);

  auto [ctx, cancel] = Context().WithCancel();
  std::promise<std::string> bound;
  ServeOptions options;
  options.on_listening = [&bound](const std::string& address) { bound.set_value(address); };
  std::future<Error> served = std::async(
      std::launch::async, [&, serve_ctx = ctx] { return Serve(serve_ctx, "127.0.0.1:0", proxy, options); });
  const std::string address = bound.get_future().get();

  // A whole exchange first, so that the pool keeps a buffer (and storage for it).
  EXPECT_EQ(Fetch(address, upstream.url()).body, "hello");

  RawClient in_flight(address);
  EXPECT_TRUE(in_flight.Send("GET " + stalled.url() + " HTTP/1.1\r\n\r\n"));
  const std::string begun = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc";
  EXPECT_EQ(in_flight.ReadExactly(begun.size()), begun);

  RawClient failing(address);
  EXPECT_TRUE(failing.Send("GET http://" + std::string(kThrowingHost) + "/ HTTP/1.1\r\n\r\n"));

  // Not a limit on the proxy's speed: only keeps a broken server from hanging the test.
  if (served.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "serving went on after its log sink threw";
    cancel();
  }
  const Error error = served.get();
  EXPECT_EQ(error.text(), "proxy server: log sink failed");
  EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(kExceptionLine)});
  // The exchange in flight went with the server.
  EXPECT_TRUE(in_flight.ClosedWithin(10s));
  EXPECT_EQ(proxy.InProgress(), 0u);
}

}  // namespace
}  // namespace kesto::network
