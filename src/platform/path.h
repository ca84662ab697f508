#pragma once
// Paths as UTF-8 text: joining a directory and a name, and absolute, lexically clean
// paths as the vault records them and the scan run compares them (the same file named
// twice gives the same text).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto::platform {

// path joined to the current directory when relative, then cleaned lexically: "." and
// empty components dropped, "dir/.." pairs folded, no trailing separator (the root
// itself excepted). Links are not resolved.
Result<std::string> AbsolutePath(const std::string& path);

// Conversions between UTF-8 text and the platform's path type.
std::filesystem::path PathFromText(const std::string& text);
std::string TextFromPath(const std::filesystem::path& path);

// The platform's preferred separator as text ('/' on POSIX systems, '\' on Windows).
inline constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// dir, the separator, and name; no separator is added when dir is empty or already ends
// in one ('/', or kSeparator). name is taken as it is, even when absolute.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace kesto::platform
