#pragma once
// Plain TCP sockets on 127.0.0.1 for tests and benchmarks that speak to a server byte for
// byte. The caller closes what it gets.

#include <cstdint>

namespace kesto::testing {

// A listening socket on 127.0.0.1:port (0: any free port), its port in *bound; -1 when it
// cannot be made (the reason is printed).
int ListenLoopback(uint16_t port, uint16_t* bound);

// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port);

}  // namespace kesto::testing
