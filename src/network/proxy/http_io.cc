#include "network/proxy/internal/http_io.h"

#include <algorithm>

namespace kesto::network::serving {
namespace {

// A chunk-size line (with its extensions) or a trailer line longer than this is refused
// as malformed instead of being buffered without end.
constexpr size_t kMaxFramingLine = 64 * 1024;

// The bytes the chunk parser left unconsumed while it waits for more: the unfinished line
// of a chunk size or a trailer. Such a line ends in CRLF; a line feed without its carriage
// return is never taken for an end of line by the parser, which would wait for one for
// ever, so it is refused here.
bool BareLineFeed(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view text(static_cast<const char*>(data.data()), data.size());
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

}  // namespace

asio::awaitable<boost::system::error_code> WriteBytesNow(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  const size_t written = asio::write(socket, asio::buffer(bytes), ec);
  if (WouldBlock(ec)) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(socket, asio::buffer(bytes.substr(written)), kTuple);
  }
  co_return ec;
}

bool Malformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <bool isRequest>
asio::awaitable<Piece> ReadPiece(BodySource<isRequest>& source, char* out, size_t capacity) {
  Piece piece;
  if (source.finished) co_return piece;
  if (source.chunked) {
    // The parser is fed by hand rather than by Beast's read, which waits inside for the
    // end of a framing line: a line that never ends properly is seen here instead.
    auto& body = source.parser.get().body();
    body.data = out;
    body.size = capacity;
    boost::system::error_code ec;
    while (!source.parser.is_done()) {
      if (source.buffer.size() > 0) {
        const size_t used = source.parser.put(source.buffer.data(), ec);
        source.buffer.consume(used);
        if (ec == http::error::need_buffer) {  // the piece is full
          ec = {};
          break;
        }
        if (ec && ec != http::error::need_more) break;
        if (!ec && used > 0) continue;
        ec = {};
        if (BareLineFeed(source.buffer) || source.buffer.size() > kMaxFramingLine) {
          ec = http::error::bad_chunk;
          break;
        }
      }
      if (body.size < capacity) break;  // hand on what there is before waiting for more
      auto [read_ec, n] = co_await source.socket.async_read_some(source.buffer.prepare(kBodyBuffer), kTuple);
      source.buffer.commit(n);
      if (read_ec == asio::error::eof) {
        ec = http::error::partial_message;
        break;
      }
      if (read_ec) {
        ec = read_ec;
        break;
      }
    }
    piece.error = ec;
    piece.size = capacity - body.size;
    source.finished = !ec && source.parser.is_done();
    co_return piece;
  }
  size_t want = capacity;
  if (source.remaining) want = static_cast<size_t>(std::min<uint64_t>(want, *source.remaining));
  if (source.buffer.size() > 0) {
    piece.size = asio::buffer_copy(asio::buffer(out, want), source.buffer.data());
    source.buffer.consume(piece.size);
  } else {
    auto [ec, n] = co_await source.socket.async_read_some(asio::buffer(out, want), kTuple);
    if (ec == asio::error::eof && !source.remaining) {
      source.finished = true;  // the end of a body that runs to the end of the stream
      co_return piece;
    }
    if (ec) {
      piece.error = ec;
      co_return piece;
    }
    piece.size = n;
  }
  if (source.remaining) {
    *source.remaining -= piece.size;
    source.finished = *source.remaining == 0;
  }
  co_return piece;
}

template asio::awaitable<Piece> ReadPiece<true>(BodySource<true>&, char*, size_t);
template asio::awaitable<Piece> ReadPiece<false>(BodySource<false>&, char*, size_t);

}  // namespace kesto::network::serving
