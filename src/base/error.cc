#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/syserror.h"

namespace kesto {

struct Error::Node {
  std::string text;
  int system_code = 0;
  ErrorKind kind = ErrorKind::kNone;  // copied from the cause when wrapping, so kind() is one read
  std::shared_ptr<const Node> cause;
};

Error Error::Message(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{std::move(message), 0, kind, nullptr}));
}

Error Error::System(int code, std::string_view op, std::string_view subject) {
  std::string text(op);
  if (!subject.empty()) {
    if (!text.empty()) text += ' ';
    text += subject;
  }
  if (!text.empty()) text += ": ";
  text += SystemErrorText(code);
  return Error(std::make_shared<const Node>(Node{std::move(text), code, KindOfSystemCode(code), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) return Error();
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, cause.node_->kind, cause.node_}));
}

Error Error::WrapText(std::string text, const Error& cause) {
  if (cause.ok()) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, cause.node_->kind, cause.node_}));
}

const std::string& Error::text() const {
  // Static because text() returns a reference, which must stay valid for an empty error too.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return node_ == nullptr;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Addresses are compared, so two errors made separately from the same message do not match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

int Error::system_code() const { return node_ ? node_->system_code : 0; }

ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kNone; }

std::string LowerCaseStart(std::string text) {
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (text.empty() || !is_upper(text[0])) return text;
  for (size_t i = 1; i < text.size() && text[i] != ' ' && text[i] != ':' && text[i] != ','; ++i) {
    if (is_upper(text[i])) return text;
  }
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace kesto
