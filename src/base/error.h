#pragma once
// Errors are values: an operation returns its result together with an Error that is
// empty on success. A non-empty Error carries a plain English message and may wrap a
// cause, whose text then follows the context ("agent integrity: " + cause).

#include <memory>
#include <string>
#include <string_view>

namespace kesto {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A plain error with the given message.
  static Error Message(std::string message);

  // An error that the operating system reported for a file or socket operation.
  // Its text reads "<op> <subject>: <system message>" (subject may be empty), and
  // IsNotFound() recognises it directly, but not once a caller has wrapped it.
  static Error System(int code, std::string_view op, std::string_view subject);

  // A new error whose text is context + ": " + cause's text, keeping the cause
  // for Is(). Wrapping an empty cause gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause);

  // A new error with exactly the given full text that still wraps cause for Is();
  // for formats where the cause does not simply follow the context.
  static Error WrapText(std::string text, const Error& cause);

  // A sentinel: an error whose identity other errors can be tested against with Is().
  // Keep sentinels as function-local statics returned by const reference.
  static Error Sentinel(std::string message) { return Message(std::move(message)); }

  bool ok() const { return node_ == nullptr; }
  const std::string& text() const;

  // True when this error, or any error it wraps, is the very same error value as target
  // (same origin, compared by identity, not by text).
  bool Is(const Error& target) const;

  // The operating system's error code of this error itself (0 when it is not a system
  // error); wrapping hides it, as context added by a caller should.
  int system_code() const;

  // The platform's not-found test ("no such file or directory"), on the error as the
  // file operation returned it.
  bool IsNotFound() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace kesto
