#pragma once
// The byte relay of a CONNECT tunnel: one pump per direction.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "network/proxy/internal/asio.h"

namespace kesto::network {

// Told how many bytes were just read from the source (to restart an idle deadline, to
// count a rate), on the calling coroutine's thread.
using Progress = std::function<void(size_t bytes)>;

// Copies what arrives on from to to, until from reaches its end of stream or either side
// fails or is closed. Everything read is written before the pump returns, so a reply that
// arrived just before the sender closed is still delivered. Both sockets are put in
// non-blocking mode. Memory: nothing is held while the connection is idle; on Linux the
// bytes move through a pipe with splice(2) and never enter this process. on_progress, when
// set, is told of every read.
boost::asio::awaitable<void> Pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                  const Progress& on_progress = {});

// Moves exactly count bytes from from to to (a response body of known length), the same
// way as Pump. Fails when either side fails or from ends before count bytes. on_progress,
// when set, is told of every read.
boost::asio::awaitable<boost::system::error_code> MoveExactly(boost::asio::ip::tcp::socket& from,
                                                              boost::asio::ip::tcp::socket& to,
                                                              uint64_t count,
                                                              const Progress& on_progress = {});

// Writing into a socket whose peer has gone raises SIGPIPE on POSIX where the write cannot
// ask for silence (splice). While a guard lives, the calling thread holds SIGPIPE blocked;
// on destruction a pending SIGPIPE of this thread is consumed and the mask restored. Create
// and destroy it on the thread that runs the pumps. No effect on Windows.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool blocked_ = false;
};

}  // namespace kesto::network
