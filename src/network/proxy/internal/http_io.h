#pragma once
// The HTTP server's I/O pieces: writes that try without waiting first, body buffers from
// a pool, and reading a message body piece by piece in either direction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "network/proxy/internal/asio.h"

namespace kesto::network::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Body bytes move through buffers of this size, taken from a pool only while a body flows.
inline constexpr size_t kBodyBuffer = 64 * 1024;

inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The writes below first try without waiting, on sockets in non-blocking mode: a socket
// that takes the bytes at once (the usual case) then costs no round through the event
// loop. What it does not take is written asynchronously.

// Writes what the serializer has (all of a message, or up to the next body piece).
template <typename Serializer>
asio::awaitable<boost::system::error_code> WriteNow(tcp::socket& socket, Serializer& serializer) {
  boost::system::error_code ec;
  http::write(socket, serializer, ec);
  if (WouldBlock(ec)) std::tie(ec, std::ignore) = co_await http::async_write(socket, serializer, kTuple);
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

template <typename Serializer>
asio::awaitable<boost::system::error_code> WriteHeaderNow(tcp::socket& socket, Serializer& serializer) {
  boost::system::error_code ec;
  http::write_header(socket, serializer, ec);
  if (WouldBlock(ec))
    std::tie(ec, std::ignore) = co_await http::async_write_header(socket, serializer, kTuple);
  co_return ec;
}

asio::awaitable<boost::system::error_code> WriteBytesNow(tcp::socket& socket, std::string_view bytes);

// Body buffers, reused: an exchange takes one while a body flows and gives it back. Used
// on the serving thread only. A lease returns its buffer to the pool, so the pool must
// outlive every lease, those in coroutine frames that the io_context destroys included.
class BufferPool {
 public:
  class Lease {
   public:
    Lease(BufferPool* pool, std::unique_ptr<char[]> data) : pool_(pool), data_(std::move(data)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (data_ != nullptr) pool_->Return(std::move(data_));
    }
    char* get() const { return data_.get(); }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> data_;
  };

  Lease Take() {
    if (free_.empty()) return Lease(this, std::make_unique_for_overwrite<char[]>(kBodyBuffer));
    std::unique_ptr<char[]> data = std::move(free_.back());
    free_.pop_back();
    return Lease(this, std::move(data));
  }

 private:
  // Beyond this many idle buffers, returned ones are freed.
  static constexpr size_t kKeep = 32;
  void Return(std::unique_ptr<char[]> data) {
    if (free_.size() < kKeep) free_.push_back(std::move(data));
  }
  std::vector<std::unique_ptr<char[]>> free_;
};

// Where the bytes of one message body come from: for a length or an end of stream, the
// socket directly (after what the header read left in the buffer); for chunked framing,
// Beast's parser.
template <bool isRequest>
struct BodySource {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  http::parser<isRequest, http::buffer_body>& parser;
  bool chunked = false;
  std::optional<uint64_t> remaining;  // the length still to come (raw framing)
  bool finished = false;

  BodySource(tcp::socket& s, beast::flat_buffer& b, http::parser<isRequest, http::buffer_body>& p)
      : socket(s), buffer(b), parser(p), chunked(p.chunked()) {
    if (p.content_length()) remaining = *p.content_length();
    // A request without length or chunked framing has no body; a response without them
    // runs to the end of the stream.
    if (isRequest && !chunked && !remaining) remaining = 0;
    finished = remaining && *remaining == 0;
  }
};

struct Piece {
  boost::system::error_code error;
  size_t size = 0;
};

// Reads the next piece of the body into out (at most capacity bytes); source.finished
// says when the body has ended. A chunk-size or trailer line that never ends properly
// fails with bad_chunk, a connection that ends inside a chunked body with partial_message.
template <bool isRequest>
asio::awaitable<Piece> ReadPiece(BodySource<isRequest>& source, char* out, size_t capacity);

extern template asio::awaitable<Piece> ReadPiece<true>(BodySource<true>&, char*, size_t);
extern template asio::awaitable<Piece> ReadPiece<false>(BodySource<false>&, char*, size_t);

// A malformed message (as opposed to a connection that closed, broke or timed out): the
// parser's own errors other than an early end.
bool Malformed(const boost::system::error_code& ec);

}  // namespace kesto::network::serving
