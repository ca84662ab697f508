#include "support/stop_socket.h"

namespace kesto::testing {

void StopSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  static_cast<void>(socket.close(ignored));
}

}  // namespace kesto::testing
