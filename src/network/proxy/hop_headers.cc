#include "network/proxy/internal/hop_headers.h"

#include <array>
#include <vector>

namespace kesto::network {
namespace {

namespace http = boost::beast::http;

// RFC 7230 token characters: the bytes a header name may hold.
bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (const char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

void StripHopHeaders(http::fields& headers) {
  // Connection is a list that may be split over several header lines, each as binding as
  // the first. The names are copied first: erasing invalidates the values being split.
  std::vector<std::string> named;
  const auto [first, last] = headers.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view token = TrimBlanks(rest.substr(0, comma));
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const std::string& name : named) headers.erase(name);
  static constexpr std::array<std::string_view, 8> kHop = {
      "Connection", "Proxy-Connection", "Proxy-Authorization", "Keep-Alive",
      "TE",         "Trailer",          "Transfer-Encoding",   "Upgrade",
  };
  for (const std::string_view name : kHop) headers.erase(name);
}

}  // namespace kesto::network
