#pragma once
// The proxy serving on loopback in a thread of its own, and loopback listeners on the ports
// the proxy lets a request reach: for the proxy's tests on every platform.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "network/proxy/internal/asio.h"
#include "network/proxy/proxy.h"
#include "network/proxy/serve.h"

namespace kesto::network::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Binds acceptor to a random address of 127.0.0.0/8 on one of the ports the proxy allows
// (8080, 8443, 80, 443), so that tests exercise the real port rule. Fails the test when
// no combination is free.
void ListenOnAllowedPort(tcp::acceptor& acceptor);

// "addr:port" of an acceptor's local endpoint.
std::string EndpointText(const tcp::endpoint& endpoint);

// Serve on 127.0.0.1:0 in a thread of its own until Stop or destruction.
class RunningProxy {
 public:
  explicit RunningProxy(Proxy& proxy, ServeOptions options = {});
  ~RunningProxy();
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  // Cancels the context and waits for Serve; returns its error. Idempotent.
  Error Stop();
  // Waits up to timeout for Serve to return without cancelling; nullopt while it runs.
  std::optional<Error> WaitFor(std::chrono::milliseconds timeout);

 private:
  ServeOptions options_;
  Context ctx_;
  CancelScope cancel_;
  std::promise<Error> done_promise_;
  std::shared_future<Error> done_;
  std::thread thread_;
  std::string address_;
  uint16_t port_ = 0;
  std::optional<Error> result_;
};

}  // namespace kesto::network::testing
