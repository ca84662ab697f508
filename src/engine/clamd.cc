#include "engine/clamd.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/hostport.h"
#include "engine/engine.h"
#include "platform/file.h"
#include "secure/files.h"

namespace kesto::engine {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::string_view kCommand{"zINSTREAM\0", 10};
constexpr std::string_view kReplyPrefix = "stream: ";
constexpr std::string_view kReplyFound = " FOUND";
constexpr size_t kReplyBuffer = 4'096;

const Error& ErrAddress() {
  static const Error err = Error::Message("clamd expects unix:///path or tcp://127.0.0.1:3310");
  return err;
}

const Error& ErrLoopback() {
  static const Error err = Error::Message("clamd TCP must use a literal loopback address");
  return err;
}

// Where to connect: a socket path, or host and port text of a loopback address.
struct Address {
  bool unix_socket = false;
  std::string path;
  asio::ip::address host;
  std::string port;
};

Result<Address> ParseAddress(std::string_view text) {
  size_t cut = text.find("://");
  if (cut == std::string_view::npos) return ErrAddress();
  std::string_view scheme = text.substr(0, cut);
  std::string_view rest = text.substr(cut + 3);
  Address address;
  if (scheme == "unix") {
    address.unix_socket = true;
    address.path = std::string(rest);
    return address;
  }
  if (scheme != "tcp") return ErrAddress();
  Result<HostPort> split = SplitHostPort(rest);
  if (!split.ok() || split->port.empty()) return ErrLoopback();
  // Only a literal address: no name, no zone.
  if (split->host.find('%') != std::string::npos) return ErrLoopback();
  error_code ec;
  address.host = asio::ip::make_address(split->host, ec);
  if (ec) return ErrLoopback();
  const bool loopback = address.host.is_v4() ? IsLoopbackAddress(address.host.to_v4().to_bytes())
                                             : IsLoopbackAddress(address.host.to_v6().to_bytes());
  if (!loopback) return ErrLoopback();
  address.port = std::move(split->port);
  return address;
}

// One exchange on one socket, driven on the calling thread. A deadline timer and the end of
// the context both close the socket, so that whatever operation is blocked fails; every
// failure is then told apart by what closed it.
template <typename Protocol>
class Exchange {
 public:
  Exchange(const Context& ctx, std::string address, const ClamdTimeouts& timeouts)
      : ctx_(ctx), address_(std::move(address)), timeouts_(timeouts) {}

  Result<std::string> Run(const typename Protocol::endpoint& endpoint, const std::string& path) {
    // The context watch lives exactly as long as the exchange: it is removed before the
    // socket and the io_context go, and it only ever posts a close.
    DoneSubscription watch = ctx_.OnDone([this] {
      asio::post(io_, [this] {
        canceled_ = true;
        Close();
      });
    });

    Arm(timeouts_.connect);
    error_code ec = AwaitConnect(endpoint);
    if (ec) return Failure("connect", ec);
    Arm(timeouts_.exchange);

    auto file = Open(path);
    if (!file.ok()) return file.error();

    if (Error err = Send({asio::buffer(kCommand.data(), kCommand.size())}); !err.ok())
      return AfterFailedWrite(err);
    std::vector<char> buffer(kClamdChunkBytes);
    int64_t total = 0;
    for (;;) {
      auto n = file->Read(buffer.data(), buffer.size());
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      if (total > kClamdMaxStreamBytes) return ErrSkipped();  // grew while streamed
      const std::array<unsigned char, 4> header = BigEndian(static_cast<uint32_t>(*n));
      if (Error err = Send({asio::buffer(header), asio::buffer(buffer.data(), *n)}); !err.ok()) {
        return AfterFailedWrite(err);
      }
    }
    const std::array<unsigned char, 4> end{0, 0, 0, 0};
    if (Error err = Send({asio::buffer(end)}); !err.ok()) return AfterFailedWrite(err);

    auto reply = ReadReply();
    if (!reply.ok()) return reply.error();
    return Interpret(*reply);
  }

 private:
  static std::array<unsigned char, 4> BigEndian(uint32_t n) {
    return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

  // Starts (or restarts) the one deadline; a wait left over from an earlier phase that
  // was already due cannot close the socket of the next.
  void Arm(std::chrono::steady_clock::duration timeout) {
    const uint64_t phase = ++phase_;
    timer_.expires_after(timeout);
    timer_.async_wait([this, phase](const error_code& ec) {
      if (ec || phase != phase_) return;
      timed_out_ = true;
      Close();
    });
  }

  // Runs handlers until done is set by the operation's completion.
  void RunUntil(const bool& done) {
    while (!done) {
      if (io_.run_one() == 0) {
        if (done) break;
        io_.restart();
      }
    }
  }

  error_code AwaitConnect(const typename Protocol::endpoint& endpoint) {
    bool done = false;
    error_code result;
    socket_.async_connect(endpoint, [&](const error_code& ec) {
      done = true;
      result = ec;
    });
    RunUntil(done);
    return result;
  }

  template <typename Buffers>
  Error Send(const Buffers& buffers) {
    bool done = false;
    error_code result;
    asio::async_write(socket_, buffers, [&](const error_code& ec, size_t) {
      done = true;
      result = ec;
    });
    RunUntil(done);
    return result ? Failure("write", result) : Error();
  }
  Error Send(std::initializer_list<asio::const_buffer> buffers) {
    return Send(std::vector<asio::const_buffer>(buffers));
  }

  // A daemon that refuses the stream (its size limit, say) answers and closes while we are
  // still sending, so the write fails with a broken pipe or a reset. Its answer, already
  // waiting on the socket, says why; the write error is only kept when there is none.
  Result<std::string> AfterFailedWrite(const Error& write_error) {
    if (timed_out_ || canceled_) return write_error;
    auto reply = ReadReply();
    if (!reply.ok()) return write_error;
    return Interpret(*reply);
  }

  // The reply up to its first NUL, from at most kClamdMaxReplyBytes of the connection.
  Result<std::string> ReadReply() {
    std::string reply;
    std::array<char, kReplyBuffer> buffer{};
    while (reply.size() < kClamdMaxReplyBytes) {
      const size_t want = std::min(buffer.size(), kClamdMaxReplyBytes - reply.size());
      bool done = false;
      error_code result;
      size_t got = 0;
      socket_.async_read_some(asio::buffer(buffer.data(), want), [&](const error_code& ec, size_t n) {
        done = true;
        result = ec;
        got = n;
      });
      RunUntil(done);
      const size_t old = reply.size();
      reply.append(buffer.data(), got);
      if (size_t nul = reply.find('\0', old); nul != std::string::npos) {
        reply.resize(nul);
        return reply;
      }
      if (result) return Failure("read", result);
    }
    return Failure("read", asio::error::eof);  // the bound ends the reply like a closed connection
  }

  static Result<std::string> Interpret(const std::string& reply) { return InterpretClamdReply(reply); }

  // The file to stream: a link is not followed and anything but a regular file within the
  // size limit is skipped.
  static Result<platform::File> Open(const std::string& path) {
    auto file = secure::OpenRead(path);
    if (!file.ok()) {
      // POSIX refuses to open a final link at all where Windows opens the link itself;
      // either way it is not a regular file. A refused link may also lie further up the
      // path, which is why the entry itself is asked.
      if (file.error().Is(ErrorKind::kLinkRefused)) {
        auto info = platform::StatNoFollow(path);
        if (info.ok() && info->symlink) return ErrSkipped();
      }
      return file.error();
    }
    auto info = file->Stat();
    if (!info.ok()) return info.error();
    if (!info->regular || info->size > kClamdMaxStreamBytes) return ErrSkipped();
    return file;
  }

  Error Failure(std::string_view op, const error_code& ec) const {
    const std::string subject = std::string(op) + " " + address_;
    if (canceled_) return Error::Wrap(subject, ctx_.Err().ok() ? Context::Canceled() : ctx_.Err());
    if (timed_out_) return Error::System(asio::error::timed_out, op, address_);
    if (ec == asio::error::eof) return Error::Message(subject + ": EOF");
    if (ec.category() == boost::system::system_category()) return Error::System(ec.value(), op, address_);
    return Error::Message(subject + ": " + ec.message());
  }

  const Context& ctx_;
  const std::string address_;
  const ClamdTimeouts timeouts_;
  asio::io_context io_{1};
  typename Protocol::socket socket_{io_};
  asio::steady_timer timer_{io_};
  uint64_t phase_ = 0;
  bool timed_out_ = false;
  bool canceled_ = false;
};

Result<std::string> Dispatch(const Context& ctx, const std::string& address, const Address& parsed,
                             const std::string& path, const ClamdTimeouts& timeouts) {
  if (ctx.Done()) return Error::Wrap("connect " + address, ctx.Err());
  if (parsed.unix_socket) {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
    asio::local::stream_protocol::endpoint endpoint;
    try {
      endpoint = asio::local::stream_protocol::endpoint(parsed.path);
    } catch (const boost::system::system_error& e) {  // a path too long for a socket address
      return Error::System(e.code().value(), "connect", address);
    }
    return Exchange<asio::local::stream_protocol>(ctx, address, timeouts).Run(endpoint, path);
#else
    return Error::Message("connect " + address + ": unix sockets are not supported here");
#endif
  }
  std::optional<uint16_t> port = ParsePort(parsed.port);
  if (!port) return Error::Message("connect " + address + ": invalid port");
  const asio::ip::tcp::endpoint endpoint(parsed.host, *port);
  return Exchange<asio::ip::tcp>(ctx, address, timeouts).Run(endpoint, path);
}

}  // namespace

Result<std::string> InterpretClamdReply(std::string_view reply) {
  if (reply == "stream: OK") return std::string();
  // The name must be there: "stream:  FOUND" would otherwise read as clean, and in
  // "stream: FOUND" the prefix and the suffix overlap.
  if (reply.size() > kReplyPrefix.size() + kReplyFound.size() && reply.starts_with(kReplyPrefix) &&
      reply.ends_with(kReplyFound)) {
    const std::string_view name =
        reply.substr(kReplyPrefix.size(), reply.size() - kReplyPrefix.size() - kReplyFound.size());
    // The name goes into records, journal lines and terminals as it stands; a daemon
    // that names a detection with a line break or an escape sequence is not trusted
    // with either.
    const auto control = [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7f;
    };
    if (std::none_of(name.begin(), name.end(), control)) return std::string(name);
  }
  return Error::Message("clamd: " + std::string(reply));
}

Error ValidateClamdAddress(std::string_view address) {
  auto parsed = ParseAddress(address);
  return parsed.ok() ? Error() : parsed.error();
}

Result<std::string> ClamdContext(const Context& ctx, std::string_view address, const std::string& path,
                                 const ClamdTimeouts& timeouts) {
  auto parsed = ParseAddress(address);
  if (!parsed.ok()) return parsed.error();
  try {
    return Dispatch(ctx, std::string(address), *parsed, path, timeouts);
  } catch (const std::exception& e) {  // nothing thrown by the socket library leaves here
    return Error::Message("clamd " + std::string(address) + ": " + e.what());
  }
}

}  // namespace kesto::engine
