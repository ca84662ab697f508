#pragma once
// Typed JSON for the system's records.
//
// A record describes its fields once, with a function found by argument-dependent lookup:
//
//   struct Rule { std::string id, name, sha256, hex; };
//   constexpr auto JsonFields(const Rule*) {
//     return std::tuple{json::Field{"id", &Rule::id}, json::Field{"name", &Rule::name},
//                       json::Field{"sha256", &Rule::sha256, json::kOmitEmpty}, ...};
//   }
//
// Encode writes the fields in that order with the system's fixed output rules (see
// WriteString); Decode fills them from a document: unknown keys are ignored, missing keys
// and null leave a field as it is, and a value of the wrong type is an error while the
// other fields are still filled.
//
// Supported field types: std::string, bool, int64_t, uint64_t, int, Time, Bytes,
// std::vector<T>, std::map<std::string, T>, RawJSON and nested records.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/result.h"
#include "base/time.h"

namespace kesto::json {

inline constexpr bool kOmitEmpty = true;

template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  bool omit_empty = false;
};

// Spelled out for compilers without deduction for aggregates (clang before 17).
template <typename Record, typename Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;
template <typename Record, typename Member>
Field(std::string_view, Member Record::*, bool) -> Field<Record, Member>;

// A byte sequence, written as standard base64 with padding.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A JSON value kept as parsed (decode) or as already-encoded text (encode).
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

template <typename T>
concept Record = requires {
  JsonFields(static_cast<const T*>(nullptr));
};

enum class Style { kCompact, kIndented };

// Appends text as a JSON string: `"` and `\` escaped, control characters as \b \f \n \r
// \t or \u00XX, `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, each byte of invalid UTF-8 as \ufffd; everything else as it stands.
void WriteString(std::string& out, std::string_view text);

// Text for one line of a log: the control characters (U+0000 to U+001F, DEL, the C1
// controls U+0080 to U+009F) and the line separators U+2028 and U+2029 escaped as a JSON
// string writes them (\n, \t, \u001b, \u2028), everything else unchanged, backslashes
// included, so that a Windows path reads as it is. A name or address someone else chose
// (a requested URL, a file name) then can neither start a forged line nor move the cursor.
std::string EscapeControls(std::string_view text);

namespace detail {

class Writer {
 public:
  explicit Writer(Style style) : indent_(style == Style::kIndented) {}
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key) {
    Element();
    WriteString(out_, key);
    out_ += indent_ ? ": " : ":";
    after_key_ = true;
  }
  void Scalar(std::string_view literal) {
    Element();
    out_ += literal;
  }
  void String(std::string_view text) {
    Element();
    WriteString(out_, text);
  }
  std::string Take() { return std::move(out_); }

 private:
  void Open(char c) {
    Element();
    out_ += c;
    has_elements_.push_back(false);
  }
  void Close(char c) {
    bool had = has_elements_.back();
    has_elements_.pop_back();
    if (had && indent_) NewLine();
    out_ += c;
  }
  void Element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (has_elements_.empty()) return;
    if (has_elements_.back()) out_ += ',';
    has_elements_.back() = true;
    if (indent_) NewLine();
  }
  void NewLine() {
    out_ += '\n';
    out_.append(2 * has_elements_.size(), ' ');
  }

  std::string out_;
  bool indent_;
  bool after_key_ = false;
  std::vector<bool> has_elements_;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return value.data.empty();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return value.text.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else {
    return false;  // records and times are never "empty" for omission
  }
}

template <typename T>
Error EncodeValue(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Scalar(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    w.Scalar(std::to_string(value));
  } else if constexpr (std::is_same_v<T, Time>) {
    auto text = FormatRFC3339(value);
    if (!text.ok()) return Error::Wrap("json: error calling MarshalJSON for time", text.error());
    w.String(*text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.String(Base64Encode(value.data));
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    w.Scalar(value.text.empty() ? std::string_view("null") : std::string_view(value.text));
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& element : value) {
      if (Error err = EncodeValue(w, element); !err.ok()) return err;
    }
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();  // std::map iterates in ascending byte order of the keys
    for (const auto& [key, element] : value) {
      w.Key(key);
      if (Error err = EncodeValue(w, element); !err.ok()) return err;
    }
    w.EndObject();
  } else {
    static_assert(Record<T>, "type has no JSON encoding");
    w.BeginObject();
    Error failure;
    std::apply(
        [&](const auto&... fields) {
          (
              [&] {
                if (!failure.ok()) return;
                const auto& member = value.*(fields.member);
                if (fields.omit_empty && IsEmpty(member)) return;
                w.Key(fields.key);
                failure = EncodeValue(w, member);
              }(),
              ...);
        },
        JsonFields(static_cast<const T*>(nullptr)));
    if (!failure.ok()) return failure;
    w.EndObject();
  }
  return Error();
}

// Decoding: the first error is kept, the rest of the document is still applied.
struct DecodeState {
  Error first;
  void Fail(std::string message) {
    if (first.ok()) first = Error::Message(std::move(message));
  }
};

std::string_view KindName(const boost::json::value& v);
void TypeError(DecodeState& state, const boost::json::value& v, std::string_view into, std::string_view path);
void DecodeString(const boost::json::value& v, std::string& out);
bool DecodeUnsigned(const boost::json::value& v, uint64_t& out);
bool DecodeSigned(const boost::json::value& v, int64_t& out);
Error DecodeTime(const boost::json::value& v, Time& out);
std::string SerializeRaw(const boost::json::value& v);

template <typename T>
void DecodeValue(const boost::json::value& v, T& out, DecodeState& state, std::string_view path) {
  if (v.is_null()) {
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    return;  // null leaves every other kind of field as it is
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return TypeError(state, v, "string", path);
    DecodeString(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return TypeError(state, v, "bool", path);
    out = v.get_bool();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if (!DecodeUnsigned(v, out)) return TypeError(state, v, "uint64", path);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!DecodeSigned(v, out)) return TypeError(state, v, "int64", path);
  } else if constexpr (std::is_same_v<T, int>) {
    int64_t wide = 0;
    if (!DecodeSigned(v, wide) || wide < INT32_MIN || wide > INT32_MAX)
      return TypeError(state, v, "int", path);
    out = static_cast<int>(wide);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.is_string()) return TypeError(state, v, "time", path);
    if (Error err = DecodeTime(v, out); !err.ok() && state.first.ok()) state.first = err;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!v.is_string()) return TypeError(state, v, "base64 bytes", path);
    auto bytes = Base64Decode(std::string_view(v.get_string()));
    if (!bytes) return state.Fail("illegal base64 data in field " + std::string(path));
    out.data = std::move(*bytes);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = SerializeRaw(v);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return TypeError(state, v, "array", path);
    const auto& array = v.get_array();
    out.clear();
    out.resize(array.size());
    for (size_t i = 0; i < array.size(); ++i) DecodeValue(array[i], out[i], state, path);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return TypeError(state, v, "object", path);
    for (const auto& member : v.get_object()) {
      DecodeValue(member.value(), out[std::string(member.key())], state, path);
    }
  } else {
    static_assert(Record<T>, "type has no JSON decoding");
    if (!v.is_object()) return TypeError(state, v, "object", path);
    const auto fields = JsonFields(static_cast<const T*>(nullptr));
    for (const auto& member : v.get_object()) {
      const std::string_view key = member.key();
      std::apply(
          [&](const auto&... field) {
            ((field.key == key ? DecodeValue(member.value(), out.*(field.member), state, field.key) : void()),
             ...);
          },
          fields);
    }
  }
}

Result<boost::json::value> Parse(std::string_view text);

}  // namespace detail

template <typename T>
Result<std::string> Encode(const T& value, Style style = Style::kCompact) {
  detail::Writer writer(style);
  if (Error err = detail::EncodeValue(writer, value); !err.ok()) return err;
  return writer.Take();
}

template <typename T>
Error Decode(std::string_view text, T& out) {
  auto parsed = detail::Parse(text);
  if (!parsed.ok()) return parsed.error();
  detail::DecodeState state;
  detail::DecodeValue(*parsed, out, state, "");
  return state.first;
}

}  // namespace kesto::json
