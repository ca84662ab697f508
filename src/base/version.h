#pragma once

#include <string_view>

namespace kesto {

// The program version: printed by `version`, reported by `status`, carried by the agent's
// start event, and required of a signed release manifest.
inline constexpr std::string_view kVersion = "0.1.1";

}  // namespace kesto
