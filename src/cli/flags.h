#pragma once
// The command line's flag parser. Its syntax is binding because users type it by habit:
//
//   - a flag is written with one or two leading hyphens: "-data" and "--data" are the same;
//   - a value follows after "=" ("--data=C:\state") or as the next argument ("--data X");
//   - a boolean flag is switched on by its bare name ("--quarantine") and set explicitly
//     only in the "=" form ("--quarantine=false"); a following "false" is not its value;
//   - parsing stops at the first argument that is not a flag (a lone "-" included), or
//     after "--"; what remains are the positional arguments (Args()).
//
// On a parse error the parser itself writes the message and the help listing to its
// output stream and returns the error; "-h" and "-help" (when no such flag is defined)
// write only the listing and return ErrHelp().
//
// A FlagSet is used by one thread; the targets that flags write to belong to the caller
// and must outlive the set.

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesto::cli {

// The two operations the parser needs of a flag's value, plus what the help listing shows.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes one text value; an error refuses it (the parser adds the flag's name).
  virtual Error Set(std::string_view text) = 0;
  // The current value as text, for the listing's default.
  virtual std::string String() const = 0;
  // The type name in the help listing; "value" for custom types, empty for booleans.
  virtual std::string_view TypeName() const { return "value"; }
  // A boolean flag takes no separate argument: its bare name sets it to "true".
  virtual bool IsBool() const { return false; }
  // The text of the type's zero value; a default equal to it is not listed.
  virtual std::string ZeroText() const { return ""; }
  // Whether the listing shows the default in quotes (text values).
  virtual bool QuotesDefault() const { return false; }
};

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *target_; }
  std::string_view TypeName() const override { return "string"; }
  bool QuotesDefault() const override { return true; }

 private:
  std::string* target_;
};

// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; otherwise "parse error".
class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *target_ ? "true" : "false"; }
  std::string_view TypeName() const override { return ""; }
  bool IsBool() const override { return true; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* target_;
};

// A duration as ParseDuration reads it; otherwise "parse error".
class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* target) : target_(target) {}
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* target_;
};

// A repeatable list: each Set appends one value that Check accepts, in order; a refused
// value leaves the list unchanged. String gives the elements joined by single spaces in
// brackets ("[a b]", "[]").
class ListValue : public FlagValue {
 public:
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string ZeroText() const override { return "[]"; }

 protected:
  explicit ListValue(std::vector<std::string>* target) : target_(target) {}
  virtual Error Check(std::string_view text) const = 0;

 private:
  std::vector<std::string>* target_;
};

// The scan paths: an empty value is refused with "empty scan path".
class PathsValue final : public ListValue {
 public:
  explicit PathsValue(std::vector<std::string>* target) : ListValue(target) {}

 private:
  Error Check(std::string_view text) const override;
};

// The exclusions (platform/exclusion.h): an empty or relative value is refused with the
// exclusion parser's error.
class ExcludesValue final : public ListValue {
 public:
  explicit ExcludesValue(std::vector<std::string>* target) : ListValue(target) {}

 private:
  Error Check(std::string_view text) const override;
};

class FlagSet {
 public:
  // name appears in the listing's first line ("Usage of <name>:"); output receives the
  // parser's messages and listings.
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defining sets the target to its default. REQUIRES: name is not defined yet, is not
  // empty, does not start with "-" and has no "="; a violation aborts the program.
  void StringVar(std::string* target, std::string_view name, std::string value, std::string_view usage);
  void BoolVar(bool* target, std::string_view name, bool value, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* target, std::string_view name, std::chrono::nanoseconds value,
                   std::string_view usage);
  // A flag of a custom type; its current String() is the listed default.
  void Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  // Parses args (the arguments after the command). Call at most once.
  Error Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and then PrintDefaults(), to the output.
  void Usage() const;
  // Every flag in alphabetical order: "  -name type", then "\n    \t" and the help text
  // (a one-letter boolean keeps it on the same line after a tab), then " (default ...)"
  // when the default is not the type's zero value, quoted for text values.
  void PrintDefaults() const;

  // "flag: help requested": the outcome of -h or -help.
  static const Error& ErrHelp();

 private:
  struct Flag {
    std::string usage;
    std::string default_text;
    std::unique_ptr<FlagValue> value;
  };

  // One step of parsing: false with an empty error when the flags end.
  bool ParseOne(Error& err);
  Error Fail(std::string message, const Error& cause = Error());

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted: the listing's order
  std::vector<std::string> args_;
  size_t next_ = 0;
};

// Quotes text the way the parser's messages do: in double quotes, with `"` and `\`
// escaped, control characters as \n, \t, \xNN or \uNNNN, and invalid UTF-8 bytes as \xNN.
std::string QuoteText(std::string_view text);

}  // namespace kesto::cli
