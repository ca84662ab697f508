#pragma once
// Errors are values: an operation returns its result together with an Error that is
// empty on success. A non-empty Error carries a plain English message and may wrap a
// cause, whose text then follows the context ("agent integrity: " + cause). An error may
// also carry a kind, for the few failures callers act on, and keeps it through wrapping.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kesto {

// The failures a caller tells apart and acts on. The platform layer sets them from the
// operating system's codes (Error::System), so no caller has to test errno or Windows
// error values; a component may set one for a failure of its own (Error::Message).
enum class ErrorKind : uint8_t {
  kNone,           // nothing a caller is expected to act on
  kNotFound,       // no such file, directory or program
  kAlreadyExists,  // exclusive creation met an existing entry
  kIsDirectory,    // a directory where a file was wanted
  kLinkRefused,    // a symbolic link (or reparse point) where none is followed
  kWouldBlock,     // the operation would have had to wait
  kTimedOut,       // a deadline passed
  kCancelled,      // the caller gave up (a context ended)
  kUnavailable,    // the other side cannot be reached now; trying again later may help
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A plain error with the given message, of the given kind.
  static Error Message(std::string message, ErrorKind kind = ErrorKind::kNone);

  // An error that the operating system reported for a file or socket operation.
  // Its text reads "<op> <subject>: <system message>" (subject may be empty); its kind
  // is the one the platform gives the code (KindOfSystemCode in base/syserror.h).
  static Error System(int code, std::string_view op, std::string_view subject);

  // A new error whose text is context + ": " + cause's text, keeping the cause
  // for Is() and the cause's kind. Wrapping an empty cause gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause);

  // A new error with exactly the given full text that still wraps cause for Is() and
  // keeps its kind; for formats where the cause does not simply follow the context.
  static Error WrapText(std::string text, const Error& cause);

  // A sentinel: an error whose identity other errors can be tested against with Is().
  // Keep sentinels as function-local statics returned by const reference.
  static Error Sentinel(std::string message, ErrorKind kind = ErrorKind::kNone) {
    return Message(std::move(message), kind);
  }

  bool ok() const { return node_ == nullptr; }
  const std::string& text() const;

  // True when this error, or any error it wraps, is the very same error value as target
  // (same origin, compared by identity, not by text).
  bool Is(const Error& target) const;

  // The kind this error was made with, or that of the error it wraps, however often
  // wrapped; kNone for success.
  ErrorKind kind() const;
  bool Is(ErrorKind target) const { return kind() == target; }

  // The operating system's error code of this error itself (0 when it is not a system
  // error); wrapping hides it, as context added by a caller should.
  int system_code() const;

  // Is(ErrorKind::kNotFound): a missing file, directory or program, also once wrapped.
  bool IsNotFound() const { return Is(ErrorKind::kNotFound); }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A message from elsewhere (the system, a library) in this system's style: its first
// letter in lower case ("Failed to connect" becomes "failed to connect"), unless its first
// word has further capitals, as an acronym or a name has ("SSL certificate problem",
// "OpenSSL SSL_read", "TLS"), which keep their spelling.
std::string LowerCaseStart(std::string text);

}  // namespace kesto
