// Feeds arbitrary bytes to the filtering proxy's upstream-response path as an upstream
// would send them: the response header parsed as the proxy configures its parser (at most
// 1 MiB of header, no body limit, interim answers skipped, fed in pieces whose size the
// input chooses), the header copied and stripped as the proxy forwards it, then the body
// decoded as the proxy decodes it: chunked framing through the parser fed by hand into a
// buffer of fixed capacity, and gzip through Gunzip when the client asked for it. The
// first two input bytes choose the piece size, the output capacity and the request's
// shape. Besides not crashing or hanging, the path must keep its promises:
//  - a forwarded header holds no hop-by-hop header and none that any Connection header
//    named, and its framing is the proxy's own: exactly one of no body, the upstream's
//    Content-Length, chunked (HTTP/1.1 clients) or the end of the connection;
//  - no piece of decoded body is larger than the buffer it was decoded into, and chunked
//    decoding never yields more bytes than the body bytes that came in;
//  - Gunzip never writes past its output, never stops short while input is left (the
//    proxy would wait for input that never comes), and decodes the same bytes to the same
//    result whatever the pieces; what zlib compresses it decodes back exactly.

#include <zlib.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "network/proxy/internal/forwarding.h"
#include "network/proxy/internal/gunzip.h"
#include "network/proxy/internal/hop_headers.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using kesto::fuzz::Check;

constexpr uint32_t kMaxResponseHeaderBytes = 1024 * 1024;
constexpr size_t kMaxFramingLine = 64 * 1024;

// The names every Connection header lists, blanks trimmed.
std::vector<std::string> ConnectionNames(const http::fields& headers) {
  std::vector<std::string> names;
  const auto [first, last] = headers.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const size_t comma = value.find(',');
      std::string_view name = value.substr(0, comma);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty()) names.emplace_back(name);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return names;
}

bool BareLineFeed(std::string_view text) {
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

// Everything Gunzip makes of compressed, given in pieces of piece bytes and read into
// buffers of capacity bytes, as the proxy's loop reads it; nullopt when it fails.
std::optional<std::string> Gunzipped(std::string_view compressed, size_t piece, size_t capacity) {
  kesto::network::Gunzip gunzip;
  std::string out;
  std::vector<char> buffer(capacity);
  for (size_t at = 0; at < compressed.size() || at == 0; at += piece) {
    const std::string_view part = compressed.substr(std::min(at, compressed.size()), piece);
    gunzip.Feed(std::span<const char>(part.data(), part.size()));
    for (int rounds = 0;; ++rounds) {
      Check(rounds < 1'000'000, "gzip decoding ends");
      const kesto::Result<size_t> produced = gunzip.Read(std::span<char>(buffer.data(), buffer.size()));
      if (!produced.ok()) return std::nullopt;
      Check(*produced <= capacity, "gzip never writes past its output");
      if (*produced == 0) {
        Check(gunzip.NeedsInput(), "gzip makes progress while input is left");
        break;
      }
      out.append(buffer.data(), *produced);
    }
    if (compressed.empty()) break;
  }
  if (!gunzip.Finish().ok()) return std::nullopt;
  return out;
}

std::string Gzip(std::string_view plain) {
  z_stream z{};
  Check(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "deflate starts");
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));  // NOLINT
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate finishes");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void CheckGunzip(std::string_view compressed, size_t piece, size_t capacity) {
  const std::optional<std::string> whole =
      Gunzipped(compressed, std::max<size_t>(compressed.size(), 1), 65536);
  const std::optional<std::string> pieces = Gunzipped(compressed, piece, capacity);
  Check(whole.has_value() == pieces.has_value(), "gzip's verdict does not depend on the pieces");
  if (whole) Check(*whole == *pieces, "gzip's output does not depend on the pieces");
  const std::string packed = Gzip(compressed);
  const std::optional<std::string> unpacked = Gunzipped(packed, piece, capacity);
  Check(unpacked && *unpacked == compressed, "gzip decodes what zlib compressed");
  // Two members in a row are one body.
  const std::optional<std::string> twice = Gunzipped(packed + packed, piece, capacity);
  Check(twice && *twice == std::string(compressed) + std::string(compressed),
        "gzip members follow each other");
  if (packed.size() > 1) {
    Check(!Gunzipped(std::string_view(packed).substr(0, packed.size() - 1), piece, capacity),
          "a cut gzip member fails");
  }
}

void CheckStripped(const http::fields& upstream, const http::fields& forwarded) {
  static const char* const kHop[] = {"connection", "proxy-connection", "proxy-authorization", "keep-alive",
                                     "te",         "trailer",          "transfer-encoding",   "upgrade"};
  const std::vector<std::string> named = ConnectionNames(upstream);
  for (const auto& field : forwarded) {
    const std::string_view name = field.name_string();
    for (const char* hop : kHop) Check(!beast::iequals(name, hop), "no hop-by-hop header is forwarded");
    for (const std::string& listed : named) {
      Check(!beast::iequals(name, listed), "no header a Connection header named is forwarded");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
  const size_t capacity = static_cast<size_t>(data[1] % 32) * 37 + 1;
  const bool requested_gzip = (data[1] & 0x80) != 0;
  const bool head = (data[1] & 0x40) == 0x40 && (data[1] & 0x20) == 0x20;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  CheckGunzip(input, piece, capacity);

  // The header, interim answers skipped, as the upstream's bytes arrive.
  beast::flat_buffer buffer;
  size_t arrived = 0;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxResponseHeaderBytes);
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
    beast::error_code ec;
    while (!parser->is_header_done()) {
      if (buffer.size() == 0 || ec == http::error::need_more) {
        if (arrived == input.size()) return 0;  // the upstream stopped mid-header: 502
        const size_t n = std::min(piece, input.size() - arrived);
        const auto room = buffer.prepare(n);
        std::memcpy(room.data(), input.data() + arrived, n);
        buffer.commit(n);
        arrived += n;
      }
      ec = {};
      const size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) return 0;  // 502
    }
    const unsigned code = parser->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }

  const http::response<http::buffer_body>& upstream = parser->get();
  // The answer the proxy builds for an HTTP/1.1 client's GET (or HEAD).
  http::request<http::buffer_body> request;
  request.version(11);
  request.method(head ? http::verb::head : http::verb::get);
  kesto::network::BodyFraming framing;
  if (parser->content_length()) framing.content_length = *parser->content_length();
  framing.chunked = parser->chunked();
  const kesto::network::ClientResponse built =
      kesto::network::BuildClientResponse(request, requested_gzip, upstream, framing, false);
  const http::response<http::buffer_body>& response = built.message;
  const bool gunzip = built.gunzip;
  const bool no_body = built.no_body;
  const bool chunked_out = response.chunked();
  // What came from the upstream, without the proxy's own chunked framing (checked below).
  http::fields forwarded = response.base();
  if (chunked_out) forwarded.erase(http::field::transfer_encoding);
  CheckStripped(upstream.base(), forwarded);
  Check(!built.close_delimited, "an HTTP/1.1 client always learns where the body ends");
  // The framing is the proxy's own, and exactly one kind of it.
  const size_t lengths = response.count(http::field::content_length);
  const size_t encodings = response.count(http::field::transfer_encoding);
  if (chunked_out) {
    Check(lengths == 0 && encodings == 1 && response[http::field::transfer_encoding] == "chunked",
          "a chunked response says so once and has no length");
  } else {
    Check(encodings == 0, "only the proxy's own chunked framing is sent");
    if (!no_body) {
      Check(lengths == 1 && parser->content_length(), "a response of known length forwards one length");
      const std::string_view text = response[http::field::content_length];
      uint64_t value = 0;
      for (const char c : text) {
        Check(c >= '0' && c <= '9', "a forwarded length is decimal");
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      Check(value == *parser->content_length(), "a forwarded length is the length of the body");
    }
  }
  if (no_body) return 0;

  // The body as it is read from the upstream.
  std::string body;
  const size_t body_bytes_in = buffer.size() + (input.size() - arrived);
  if (parser->chunked()) {
    std::vector<char> out(capacity);
    auto& sink = parser->get().body();
    beast::error_code ec;
    for (int rounds = 0; !parser->is_done(); ++rounds) {
      Check(rounds < 1'000'000, "chunked decoding ends");
      sink.data = out.data();
      sink.size = out.size();
      bool need_input = false;
      while (!parser->is_done()) {
        if (buffer.size() > 0) {
          const size_t used = parser->put(buffer.data(), ec);
          buffer.consume(used);
          if (ec == http::error::need_buffer) {
            ec = {};
            break;
          }
          if (ec && ec != http::error::need_more) return 0;  // cut short
          if (!ec && used > 0) continue;
          ec = {};
          const auto pending = buffer.data();
          if (BareLineFeed(std::string_view(static_cast<const char*>(pending.data()), pending.size())) ||
              buffer.size() > kMaxFramingLine) {
            return 0;  // malformed framing: cut short
          }
        }
        if (sink.size < out.size()) break;
        need_input = true;
        break;
      }
      const size_t got = out.size() - sink.size;
      Check(got <= capacity, "a decoded piece fits its buffer");
      body.append(out.data(), got);
      Check(body.size() <= body_bytes_in, "chunked decoding yields no more than came in");
      if (need_input) {
        if (arrived == input.size()) return 0;  // the upstream ended mid-body: cut short
        const size_t n = std::min(piece, input.size() - arrived);
        const auto room = buffer.prepare(n);
        std::memcpy(room.data(), input.data() + arrived, n);
        buffer.commit(n);
        arrived += n;
      }
    }
  } else {
    std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
    rest.append(input.substr(arrived));
    const uint64_t want = parser->content_length() ? *parser->content_length() : rest.size();
    if (rest.size() < want) return 0;  // cut short
    body = rest.substr(0, static_cast<size_t>(want));
  }
  if (gunzip) {
    const std::optional<std::string> decoded = Gunzipped(body, piece, capacity);
    if (decoded) Check(decoded->size() <= body.size() * 1100 + 64, "gzip expands no more than deflate can");
  }
  return 0;
}
