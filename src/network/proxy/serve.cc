/*
 * Checks the listen address, turns its text into an endpoint and runs a Server on it in the
 * calling thread, with exceptions from the server turned into an Error. No socket is opened before
 * host and port have both passed.
 */
#include "network/proxy/serve.h"

#include <charconv>
#include <exception>
#include <string>

#include "base/hostport.h"
#include "network/proxy/internal/server.h"

namespace kesto::network {

const Error& ErrNotLoopback() {
  static const Error error = Error::Sentinel("proxy must bind a literal loopback address");
  return error;
}

Error Serve(const Context& ctx, std::string_view listen_address, Proxy& proxy, const ServeOptions& options) {
  Result<HostPort> split = SplitHostPort(listen_address);
  Addr ip;
  if (!split.ok() || !Addr::TryParse(split->host, &ip) || !ip.zone().empty() ||
      !IsLoopbackAddress(ip.bytes16())) {
    return ErrNotLoopback();
  }
  // Port 0, kept when the port text is empty, lets the system pick a free one.
  uint16_t port = 0;
  if (!split->port.empty()) {
    const char* end = split->port.data() + split->port.size();
    const auto [at, ec] = std::from_chars(split->port.data(), end, port);
    // Both checks count: 70000 overflows 16 bits and sets ec, while 80x parses as 80 and stops
    // short of end.
    if (ec != std::errc() || at != end) {
      return Error::Message("listen tcp " + std::string(listen_address) + ": invalid port");
    }
  }
  try {
    serving::Server server(proxy, options);
    return server.Run(ctx, serving::tcp::endpoint(serving::ToAsio(ip.Unmap()), port), listen_address);
  } catch (const std::exception& e) {
    return Error::Message(std::string("proxy server: ") + e.what());
  } catch (...) {
    return Error::Message("proxy server: unknown exception");
  }
}

}  // namespace kesto::network
