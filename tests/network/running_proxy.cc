/*
 * Runs a proxy on a background thread for tests and opens listeners it may connect to. The
 * RunningProxy constructor returns once Serve has reported its address or has failed. From then on
 * the outcome travels through a promise into done_, and Stop or WaitFor joins the thread and keeps
 * the outcome in result_. That field has no lock, so both belong on one thread.
 */
#include "network/running_proxy.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <utility>

#include "base/hostport.h"

namespace kesto::network::testing {

void ListenOnAllowedPort(tcp::acceptor& acceptor) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const asio::ip::address_v4 address(asio::ip::address_v4::bytes_type{
        127, static_cast<unsigned char>(octet(random)), static_cast<unsigned char>(octet(random)),
        static_cast<unsigned char>(octet(random))});
    // All four ports are tried at one address before another is drawn, which gives up to 64 * 4 =
    // 256 attempts.
    for (const unsigned short port : std::array<unsigned short, 4>{8080, 8443, 80, 443}) {
      boost::system::error_code ec;
      // A socket left open by a failed bind or listen cannot be opened again, so each attempt
      // starts by closing it. After that a step runs if the one before it left ec clear.
      if (acceptor.is_open()) acceptor.close(ec);
      acceptor.open(tcp::v4(), ec);
      if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) return;
    }
  }
  ADD_FAILURE() << "no free loopback address on an allowed port";
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

// --- RunningProxy -------------------------------------------------------------------------

RunningProxy::RunningProxy(Proxy& proxy, ServeOptions options) : options_(std::move(options)) {
  auto [ctx, cancel] = Context().WithCancel();
  ctx_ = ctx;
  cancel_ = std::move(cancel);
  // Shared, because the constructor may read the error on a failed start and Stop reads it again
  // later; a plain future gives its value once.
  done_ = done_promise_.get_future().share();
  std::promise<std::string> bound;
  std::future<std::string> bound_future = bound.get_future();
  // Copied before on_listening is replaced, since the new callback has to call the old one.
  auto user_callback = options_.on_listening;
  options_.on_listening = [&bound, user_callback](const std::string& address) {
    if (user_callback) user_callback(address);
    bound.set_value(address);
  };
  // Started after the context, options and promise are in place, as the thread uses them at once.
  // The proxy is held by reference and must outlive this object.
  thread_ = std::thread([this, &proxy] {
    Error error = Serve(ctx_, "127.0.0.1:0", proxy, options_);
    done_promise_.set_value(std::move(error));
  });
  // Either the listener is bound or Serve failed before binding.
  while (bound_future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    // Without this check a failed start would loop forever, as nobody would set bound. The address
    // then stays empty and the port 0.
    if (done_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      ADD_FAILURE() << "Serve failed: " << done_.get().text();
      return;
    }
  }
  address_ = bound_future.get();
  Result<HostPort> split = SplitHostPort(address_);
  if (split.ok()) port_ = static_cast<uint16_t>(std::stoi(split->port));
}

RunningProxy::~RunningProxy() {
  const Error error = Stop();
  EXPECT_TRUE(error.ok()) << error.text();
}

Error RunningProxy::Stop() {
  if (result_) return *result_;
  // Cancelling has to come before the join, which would otherwise wait for a Serve that has no
  // reason to return.
  cancel_();
  if (thread_.joinable()) thread_.join();
  result_ = done_.get();
  return *result_;
}

std::optional<Error> RunningProxy::WaitFor(std::chrono::milliseconds timeout) {
  if (result_) return result_;
  if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  if (thread_.joinable()) thread_.join();
  result_ = done_.get();
  return result_;
}

}  // namespace kesto::network::testing
