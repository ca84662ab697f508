#pragma once
// Waking a thread blocked reading a socket, from another thread, as each platform allows.

#include <boost/asio/ip/tcp.hpp>

namespace kesto::testing {

// Ends a blocked read on socket at once and makes every later use of it fail. Linux wakes
// a blocked receive when the socket is shut down (and closing it there would free the
// descriptor under the reader); Winsock, and Wine's, only when it is closed.
void StopSocket(boost::asio::ip::tcp::socket& socket);

}  // namespace kesto::testing
