#pragma once
// The entry point of the filtering proxy's HTTP server: Serve runs a Proxy on a loopback
// address until its context ends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "network/proxy/proxy.h"

namespace kesto::network {

// How Serve runs; the defaults are the product's limits.
struct ServeOptions {
  // From the accepted connection (first request) or the first byte (later requests) to
  // the end of the request header.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(5);
  // A kept-alive connection waits this long for the next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // Request line and header fields together.
  size_t max_header_bytes = 32768;
  // After the context ends, requests in progress get this long to finish.
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(5);
  // Called once the listener is bound, with the bound address ("127.0.0.1:18097"), on
  // the serving thread.
  std::function<void(const std::string& address)> on_listening;
};

// "proxy must bind a literal loopback address"
const Error& ErrNotLoopback();

// Serves proxy on listen_address until ctx ends, then shuts down gracefully: the listener
// and idle connections close at once, requests in progress get options.shutdown_grace to
// finish, and tunnels are closed when Serve returns. The address must be an IP literal in
// 127.0.0.0/8, ::1 or an IPv4-mapped form of 127.0.0.0/8, with a port; anything else
// (host names, localhost included) fails with ErrNotLoopback(). A failed bind is returned
// as the system reported it. Returns no error when serving ended because ctx ended.
// Runs the server on the calling thread. An exception that escapes the server (one thrown
// by proxy.options().log) ends serving and is returned as an error.
Error Serve(const Context& ctx, std::string_view listen_address, Proxy& proxy,
            const ServeOptions& options = {});

}  // namespace kesto::network
