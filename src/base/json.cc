#include "base/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/hex.h"
#include "base/utf8.h"

namespace kesto::json {
namespace {

// A character written as a JSON escape: the short form for the five controls that have one,
// \uXXXX for every other (U+FFFF at most).
void AppendEscaped(std::string& out, char32_t rune) {
  const char* shorthand = rune == '\b'   ? "\\b"
                          : rune == '\f' ? "\\f"
                          : rune == '\n' ? "\\n"
                          : rune == '\r' ? "\\r"
                          : rune == '\t' ? "\\t"
                                         : nullptr;
  if (shorthand != nullptr) {
    out += shorthand;
    return;
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HexDigit(static_cast<unsigned>(rune >> shift));
}

}  // namespace

void WriteString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Copy runs of bytes that need no escaping in one step.
    size_t run = i;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        AppendEscaped(out, c);  // a control character, or < > &
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = utf8::SequenceLength(text, i, &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      AppendEscaped(out, rune);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        AppendEscaped(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = utf8::SequenceLength(text, i, &rune);
    if (n == 0) {
      out += static_cast<char>(c);  // not a character: left for the reader to show as it can
      ++i;
    } else if ((rune >= 0x80 && rune <= 0x9f) || rune == 0x2028 || rune == 0x2029) {
      AppendEscaped(out, rune);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace detail {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

void TypeError(DecodeState& state, const boost::json::value& v, std::string_view into,
               std::string_view path) {
  std::string message = "json: cannot unmarshal ";
  message += KindName(v);
  if (v.is_number()) {
    message += ' ';
    message += boost::json::serialize(v);
  }
  if (path.empty()) {
    message += " into value of type ";
  } else {
    message += " into field ";
    message += path;
    message += " of type ";
  }
  message += into;
  state.Fail(std::move(message));
}

void DecodeString(const boost::json::value& v, std::string& out) {
  const std::string_view text = v.get_string();
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  out = ascii ? std::string(text) : utf8::Sanitize(text);
}

// The parser stores an integer as int64 when it fits and as uint64 only above that range, so both
// kinds have to be accepted. Negative numbers and doubles, including 1.0, are refused and leave
// out unchanged.
bool DecodeUnsigned(const boost::json::value& v, uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

bool DecodeSigned(const boost::json::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // A uint64 from the parser is already too large for int64_t, so it is refused along with
  // doubles.
  return false;
}

Error DecodeTime(const boost::json::value& v, Time& out) {
  auto parsed = ParseRFC3339(std::string_view(v.get_string()));
  // On failure out keeps its previous value.
  if (!parsed.ok()) return parsed.error();
  out = *parsed;
  return Error();
}

std::string SerializeRaw(const boost::json::value& v) { return boost::json::serialize(v); }

Result<boost::json::value> Parse(std::string_view text) {
  boost::json::parse_options options;
  // Bounds the nesting of arrays and objects; a deeper document is reported as a parse error.
  options.max_depth = 512;
  options.allow_invalid_utf8 = true;  // replaced by U+FFFD when decoded into text fields
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) {
    bool blank = true;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        blank = false;
        break;
      }
    }
    // Input that stops too early, such as {"a": or only white space, gets its own message, while
    // {"a":} is reported as invalid.
    if (blank || ec == boost::json::error::incomplete) {
      return Error::Message("unexpected end of JSON input");
    }
    return Error::Message("invalid JSON: " + ec.message());
  }
  return value;
}

}  // namespace detail
}  // namespace kesto::json
