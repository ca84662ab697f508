#pragma once
// Small text helpers of the setup commands.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kesto::setup {

// text without leading and trailing ASCII white space (space, tab, line feed, carriage
// return, vertical tab, form feed).
std::string_view TrimSpace(std::string_view text);

// UTF-8 text as UTF-16 code units: characters outside the basic plane become surrogate
// pairs; a byte that does not start a valid sequence becomes U+FFFD.
std::vector<uint16_t> Utf16Units(std::string_view text);

}  // namespace kesto::setup
