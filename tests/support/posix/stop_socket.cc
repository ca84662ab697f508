/*
 * Shuts down both directions but leaves the descriptor open; errors, such as "not connected", are
 * dropped.
 */
#include "support/stop_socket.h"

namespace kesto::testing {

void StopSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  static_cast<void>(socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored));
}

}  // namespace kesto::testing
