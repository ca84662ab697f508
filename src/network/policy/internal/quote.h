#pragma once
// Quoting of untrusted text inside error messages.

#include <string>
#include <string_view>

namespace kesto::network {

// The text in double quotes, with '"' and '\' escaped by a backslash, and control bytes and
// bytes that are not part of valid UTF-8 written as \xNN; valid UTF-8 stays as it is.
std::string Quote(std::string_view text);

}  // namespace kesto::network
