#include "network/proxy/internal/relay.h"

#include <algorithm>
#include <memory>
#include <optional>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif
#ifndef _WIN32
#include <signal.h>
#include <time.h>
#endif

namespace kesto::network {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The portable pump: wait until readable, then read and write through a buffer that
// exists only while bytes flow. With a limit, exactly that many bytes are moved and an
// early end of stream is an error.
asio::awaitable<boost::system::error_code> CopyPump(tcp::socket& from, tcp::socket& to,
                                                    std::optional<uint64_t> limit,
                                                    const Progress& on_progress) {
  constexpr size_t kBuffer = 64 * 1024;
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  if (ec) co_return ec;
  while (!limit || *limit > 0) {
    auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
    if (wait_ec) co_return wait_ec;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
    for (;;) {
      size_t want = kBuffer;
      if (limit) want = static_cast<size_t>(std::min<uint64_t>(want, *limit));
      if (want == 0) break;
      const size_t n = from.read_some(asio::buffer(buffer.get(), want), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof && !limit) co_return boost::system::error_code();
      if (ec) co_return ec;
      if (on_progress) on_progress(n);
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), kTuple);
      if (write_ec) co_return write_ec;
      if (limit) *limit -= n;
    }
  }
  co_return boost::system::error_code();
}

#ifdef __linux__
// Both ends of a pipe, closed together.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    if (read_ >= 0) close(read_);
    if (write_ >= 0) close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return read_ >= 0; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

boost::system::error_code LastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// The Linux pump: socket -> pipe -> socket with splice, so the bytes stay in the kernel.
asio::awaitable<boost::system::error_code> SplicePump(tcp::socket& from, tcp::socket& to,
                                                      std::optional<uint64_t> limit,
                                                      const Progress& on_progress) {
  Pipe pipe;
  if (!pipe.ok()) co_return co_await CopyPump(from, to, limit, on_progress);
  // A long transfer moves in fewer rounds through a larger pipe. A resized pipe holds its
  // larger slot table in kernel memory even while idle, so a tunnel starts with the
  // default size and grows only once it has proved to carry bulk data; a body of known
  // length grows at once when it is long.
  constexpr size_t kDefaultPipe = 64 * 1024;
  constexpr size_t kLargePipe = 1024 * 1024;
  constexpr uint64_t kBulkBytes = 4 * kLargePipe;
  size_t chunk = kDefaultPipe;
  uint64_t moved = 0;
  bool grow_tried = false;
  auto grow = [&] {
    grow_tried = true;
    const int grown = fcntl(pipe.write_end(), F_SETPIPE_SZ, static_cast<int>(kLargePipe));
    if (grown > 0) chunk = static_cast<size_t>(grown);
  };
  if (limit && *limit > 4 * kDefaultPipe) grow();
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  if (!ec) to.non_blocking(true, ec);
  if (ec) co_return ec;
  size_t in_pipe = 0;
  bool end = false;
  bool short_of_limit = false;  // from ended before the limit: an error once drained
  for (;;) {
    // Fill the pipe from the source while bytes are there and the pipe has room.
    while (!end && in_pipe < chunk) {
      if (limit && *limit == 0) {
        end = true;
        break;
      }
      size_t want = chunk - in_pipe;
      if (limit) want = static_cast<size_t>(std::min<uint64_t>(want, *limit));
      const ssize_t n = splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, want,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe += static_cast<size_t>(n);
        if (limit) *limit -= static_cast<uint64_t>(n);
        if (on_progress) on_progress(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        end = true;
        short_of_limit = limit && *limit > 0;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return LastError();
      if (in_pipe > 0) break;  // nothing more for now: deliver what there is
      if (!from.is_open()) co_return asio::error::operation_aborted;
      auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
      if (wait_ec) co_return wait_ec;
    }
    // Drain it into the destination.
    while (in_pipe > 0) {
      if (!to.is_open()) co_return asio::error::operation_aborted;
      const ssize_t m = splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, in_pipe,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        in_pipe -= static_cast<size_t>(m);
        moved += static_cast<uint64_t>(m);
        if (!grow_tried && moved >= kBulkBytes) grow();
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && errno == EAGAIN) {
        auto [wait_ec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
        if (wait_ec) co_return wait_ec;
      } else {
        co_return m == 0 ? asio::error::broken_pipe : LastError();
      }
    }
    if (end) co_return short_of_limit ? asio::error::eof : boost::system::error_code();
    if (!from.is_open()) co_return asio::error::operation_aborted;
  }
}
#endif

}  // namespace

asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to, const Progress& on_progress) {
  if (!from.is_open() || !to.is_open()) co_return;
#ifdef __linux__
  co_await SplicePump(from, to, std::nullopt, on_progress);
#else
  co_await CopyPump(from, to, std::nullopt, on_progress);
#endif
}

asio::awaitable<boost::system::error_code> MoveExactly(tcp::socket& from, tcp::socket& to, uint64_t count,
                                                       const Progress& on_progress) {
#ifdef __linux__
  co_return co_await SplicePump(from, to, count, on_progress);
#else
  co_return co_await CopyPump(from, to, count, on_progress);
#endif
}

#ifdef _WIN32
SigpipeGuard::SigpipeGuard() = default;
SigpipeGuard::~SigpipeGuard() = default;
#else
SigpipeGuard::SigpipeGuard() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) == 0) blocked_ = !sigismember(&old, SIGPIPE);
}

SigpipeGuard::~SigpipeGuard() {
  if (!blocked_) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigset_t pending;
  // Consume a SIGPIPE raised on this thread while blocked, so unblocking does not deliver it.
  while (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec zero{};
    if (sigtimedwait(&set, nullptr, &zero) < 0) break;
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
#endif

}  // namespace kesto::network
