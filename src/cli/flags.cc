/*
 * Parses arguments of the forms -name, --name, -name=value and -name value into variables the
 * caller owns. Each definition pairs a name with a FlagValue that writes through a pointer, so the
 * targets must outlive the set. Parse copies the arguments and repeats ParseOne until it returns
 * false; next_ carries the position between calls and finally marks where the positional arguments
 * begin. Syntax and value errors go through Fail, which prints the message and the flag listing
 * before handing the error back.
 */
#include "cli/flags.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/duration.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace kesto::cli {
namespace {

// The one error of the built-in value types: the flag's name and the value are added by
// the parser, so the type's own reason stays short.
const Error& ParseError() {
  static const Error kParse = Error::Sentinel("parse error");
  return kParse;
}

const Error& EmptyScanPath() {
  static const Error kEmpty = Error::Sentinel("empty scan path");
  return kEmpty;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  // Goes from the highest digit down: two digits use shifts 4 and 0. The shifted value is not
  // masked here, so HexDigit must look at the low four bits only.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HexDigit(value >> shift);
}

bool ValidFlagName(std::string_view name) {
  // Such names could never be matched: ParseOne splits at the first '=' and rejects an empty name
  // or a third minus as bad syntax.
  return !name.empty() && name[0] != '-' && name.find('=') == std::string_view::npos;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t len = utf8::SequenceLength(text, i, &cp);
    // An invalid byte is shown by its value and skipped alone, which keeps it distinct from a real
    // U+FFFD in the text.
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          // Invisible or line-breaking characters would hide in a one-line message.
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

Error StringValue::Set(std::string_view text) {
  target_->assign(text);
  return Error();
}

Error BoolValue::Set(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // Only these exact spellings count: "yes" or "tRUE" is an error and leaves the target as it was.
  for (std::string_view t : kTrue) {
    if (text == t) {
      *target_ = true;
      return Error();
    }
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      *target_ = false;
      return Error();
    }
  }
  return ParseError();
}

Error DurationValue::Set(std::string_view text) {
  auto parsed = ParseDuration(text);
  if (!parsed.ok()) return ParseError();
  *target_ = *parsed;
  return Error();
}

std::string DurationValue::String() const { return FormatDuration(*target_); }

Error PathsValue::Set(std::string_view text) {
  if (text.empty()) return EmptyScanPath();
  // Appends where the other values overwrite, so each repetition of the flag adds a path.
  target_->emplace_back(text);
  return Error();
}

std::string PathsValue::String() const {
  std::string out = "[";
  for (size_t i = 0; i < target_->size(); ++i) {
    if (i > 0) out += ' ';
    out += (*target_)[i];
  }
  out += ']';
  return out;
}

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(output) {}

const Error& FlagSet::ErrHelp() {
  static const Error kHelp = Error::Sentinel("flag: help requested");
  return kHelp;
}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string value,
                        std::string_view usage) {
  *target = std::move(value);
  // The default has to be in *target by now, because Var reads it back through String() for the
  // listing.
  Var(std::make_unique<StringValue>(target), name, usage);
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool value, std::string_view usage) {
  *target = value;
  Var(std::make_unique<BoolValue>(target), name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage) {
  *target = value;
  Var(std::make_unique<DurationValue>(target), name, usage);
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  // A bad definition is a fault of the program, not of its input: stop at once.
  if (!ValidFlagName(name) || flags_.contains(name)) {
    std::fprintf(stderr, "flag set %s: bad or repeated flag definition: %.*s\n", name_.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  // Taken now, since parsing overwrites the target: a listing printed after an error would
  // otherwise show values already parsed as defaults.
  std::string default_text = value->String();
  flags_.emplace(std::string(name), Flag{std::string(usage), std::move(default_text), std::move(value)});
}

Error FlagSet::Parse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  next_ = 0;
  Error err;
  while (ParseOne(err)) {
  }
  // Drops what was consumed and leaves the positional arguments. This waits until the loop is done
  // because ParseOne works with references and views into args_.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  return err;
}

Error FlagSet::Fail(std::string message, const Error& cause) {
  Error err = cause.ok() ? Error::Message(std::move(message)) : Error::WrapText(std::move(message), cause);
  output_ << err.text() << '\n';
  Usage();
  return err;
}

bool FlagSet::ParseOne(Error& err) {
  if (next_ >= args_.size()) return false;
  const std::string& s = args_[next_];
  // Returning without advancing next_ leaves this argument, and everything after it, as
  // positional.
  if (s.size() < 2 || s[0] != '-') return false;  // not a flag, or a lone "-"
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is itself consumed
      ++next_;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + s);
    return false;
  }
  // Advanced before the flag is looked up, so that next_ already points at a possible separate
  // value.
  ++next_;

  bool has_value = false;
  std::string_view value;
  // Only the first '=' splits: "-permit=a=b" has the value "a=b". In "-id=" the value is empty but
  // present, so the next argument is not taken for it.
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the set defines no flag of that name, so a program can give -h or -help a
    // meaning of its own.
    if (name == "help" || name == "h") {
      Usage();
      err = ErrHelp();
      return false;
    }
    err = Fail("flag provided but not defined: -" + std::string(name));
    return false;
  }
  FlagValue& flag = *it->second.value;

  // A boolean never takes the next argument: "-quarantine false" sets it to true and leaves
  // "false" as positional; turning it off needs "-quarantine=false".
  if (flag.IsBool()) {
    if (has_value) {
      if (Error set = flag.Set(value); !set.ok()) {
        err = Fail(
            "invalid boolean value " + QuoteText(value) + " for -" + std::string(name) + ": " + set.text(),
            set);
        return false;
      }
    } else if (Error set = flag.Set("true"); !set.ok()) {
      err = Fail("invalid boolean flag " + std::string(name) + ": " + set.text(), set);
      return false;
    }
    return true;
  }

  std::string next_value;  // owns the value when it is the next argument
  // The next argument is taken whatever it looks like: "-output -id" sets output to "-id".
  if (!has_value && next_ < args_.size()) {
    next_value = args_[next_++];
    value = next_value;
    has_value = true;
  }
  if (!has_value) {
    err = Fail("flag needs an argument: -" + std::string(name));
    return false;
  }
  if (Error set = flag.Set(value); !set.ok()) {
    err = Fail("invalid value " + QuoteText(value) + " for flag -" + std::string(name) + ": " + set.text(),
               set);
    return false;
  }
  return true;
}

void FlagSet::Usage() const {
  output_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    const std::string_view type = flag.value->TypeName();
    if (!type.empty()) {
      line += ' ';
      line += type;
    }
    // A one-letter boolean keeps its help on the same line.
    if (line.size() <= 4) {
      line += '\t';
    } else {
      line += "\n    \t";
    }
    for (char c : flag.usage) {
      line += c;
      // Indents the continuation lines of a multi-line usage text to the same column.
      if (c == '\n') line += "    \t";
    }
    // A default equal to the type's zero text is left out. Where the type asks for quotes,
    // QuoteText makes spaces and control characters in the default visible.
    if (flag.default_text != flag.value->ZeroText()) {
      line += " (default ";
      line += flag.value->QuotesDefault() ? QuoteText(flag.default_text) : flag.default_text;
      line += ')';
    }
    out += line;
    out += '\n';
  }
  output_ << out;
  output_.flush();
}

}  // namespace kesto::cli
