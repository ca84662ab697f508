#pragma once
// Small text helpers of the setup commands.

#include <string_view>

namespace kesto::setup {

// text without leading and trailing ASCII white space (space, tab, line feed, carriage
// return, vertical tab, form feed).
std::string_view TrimSpace(std::string_view text);

}  // namespace kesto::setup
