/*
 * Runs a small INSTREAM server on a thread of its own. The constructor binds a listener and starts
 * Serve, which accepts one connection at a time and passes it to Handle; Handle reads the command
 * and the chunks, records them as an Exchange, and then acts as Answer last set. The test's
 * threads and the server thread share the behaviour, the reply and the records under mu_, and
 * changed_ wakes WaitForExchanges. Each blocking read also watches the wake_ pipe, so one byte
 * written by the destructor ends the thread wherever it waits for input.
 */
#include "support/stand_in_clamd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesto::testing {

namespace {

// Waits until fd is readable or the server is told to stop; false on stop.
bool WaitReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Stop wins even when fd has data too. The byte is left in the pipe, so every later wait
    // returns false at once and the nested loops all unwind.
    if (fds[1].revents != 0) return false;
    // With no timeout, fd is what woke the poll. That may be a hang-up or an error rather than
    // data, which the next recv or accept4 reports.
    return true;
  }
}

// Reads exactly size bytes; false at the end of the stream, on an error or on stop.
bool ReadExactly(int fd, int wake, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    if (!WaitReadable(fd, wake)) return false;
    ssize_t n = ::recv(fd, bytes + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error; a SIGPIPE would by default
    // end the whole test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

StandInClamd::StandInClamd(Listen listen) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (listen == Listen::kUnix) {
    const std::string path = dir_.Join("clamd.sock");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is left out of the copy, so the path stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
    address_ = "unix://" + path;
  } else if (listen == Listen::kTCP4) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0, so the kernel picks a free one; getsockname reads it back into addr
    // for the address below.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "bind 127.0.0.1: " << std::strerror(errno);
    }
    address_ = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  } else {
    listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "bind [::1]: " << std::strerror(errno);
    }
    address_ = "tcp://[::1]:" + std::to_string(ntohs(addr.sin6_port));
  }
  if (::listen(listener_, 16) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
  // Started last: the socket already listens, so a client may connect as soon as the constructor
  // returns, and the members declared after thread_, such as mu_, are already initialised.
  thread_ = std::thread([this] { Serve(); });
}

// The order matters: wake the thread, join it, and only then close the descriptors, or it could
// poll a number that has been closed or reused. The checks for -1 and joinable cover a constructor
// that returned early because it had no pipe.
StandInClamd::~StandInClamd() {
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

// Applies to connections that Handle starts on afterwards; one already in progress keeps the copy
// it took.
void StandInClamd::Answer(Behaviour behaviour, std::string reply) {
  std::lock_guard lock(mu_);
  behaviour_ = behaviour;
  reply_ = std::move(reply);
}

std::vector<StandInClamd::Exchange> StandInClamd::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

// A timeout is not reported: the result then holds fewer than count exchanges, so the caller must
// check its size.
std::vector<StandInClamd::Exchange> StandInClamd::WaitForExchanges(size_t count) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return exchanges_.size() >= count; });
  return exchanges_;
}

size_t StandInClamd::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void StandInClamd::Serve() {
  for (;;) {
    if (!WaitReadable(listener_, wake_[0])) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Counted before anything is read, so a client that connects and sends nothing still counts,
      // and connections_ can be ahead of exchanges_.
      std::lock_guard lock(mu_);
      ++connections_;
    }
    Handle(fd);
    ::close(fd);
  }
}

void StandInClamd::Handle(int fd) {
  Behaviour behaviour;
  std::string reply;
  {
    // Copied so that mu_ is not held during socket I/O; otherwise a slow client would block Answer
    // and exchanges().
    std::lock_guard lock(mu_);
    behaviour = behaviour_;
    reply = reply_;
  }
  Exchange exchange;
  // The command is taken as exactly 10 bytes. If fewer arrive, the exchange is recorded with an
  // empty command and no chunks.
  exchange.command.resize(10);
  if (!ReadExactly(fd, wake_[0], exchange.command.data(), exchange.command.size())) {
    exchange.command.clear();
  } else {
    if (behaviour == Behaviour::kReplyAtOnce) SendAll(fd, reply);
    for (;;) {
      unsigned char header[4];
      if (!ReadExactly(fd, wake_[0], header, sizeof header)) break;
      // The length is big-endian: 00 00 01 02 gives 258. Each byte is widened to uint32_t first,
      // because a plain unsigned char would become a signed int and a high top byte would not fit
      // after the shift by 24.
      const uint32_t size = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                            (uint32_t{header[2]} << 8) | uint32_t{header[3]};
      exchange.chunks.push_back(size);
      if (size == 0) {
        exchange.ended = true;
        break;
      }
      std::string chunk(size, '\0');
      // A chunk cut short leaves its length in chunks but none of its bytes in data.
      if (!ReadExactly(fd, wake_[0], chunk.data(), size)) break;
      exchange.data += chunk;
    }
  }
  const bool ended = exchange.ended;
  {
    // Recorded before answering, so that a client holding the answer finds it here.
    std::lock_guard lock(mu_);
    exchanges_.push_back(std::move(exchange));
  }
  changed_.notify_all();
  // A stream that broke off before the zero-length chunk gets no answer here; Serve just closes
  // the connection.
  if (!ended) return;
  if (behaviour == Behaviour::kReply) SendAll(fd, reply);
  if (behaviour == Behaviour::kNeverAnswer) {
    // Hold on until the client gives up and closes, or the server stops.
    char sink[256];
    while (WaitReadable(fd, wake_[0]) && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
}

}  // namespace kesto::testing
