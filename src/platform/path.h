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

// path joined to the current directory when relative, and nothing else changed (no
// component dropped or folded): for a path handed to a child process, which must not take
// it for an option of its own nor see it differ from what the user gave.
Result<std::string> FromCurrentDirectory(const std::string& path);

// The last component of path ("" when it ends in a separator), and everything before it
// without the separator ("" for a bare name; the root stays the root).
std::string BaseName(const std::string& path);
std::string ParentPath(const std::string& path);

// Conversions between UTF-8 text and the platform's path type.
std::filesystem::path PathFromText(const std::string& text);
std::string TextFromPath(const std::filesystem::path& path);

// The platform's preferred separator as text ('/' on POSIX systems, '\' on Windows).
inline constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// dir, the separator, and name; no separator is added when dir is empty or already ends
// in one ('/', or kSeparator). name is taken as it is, even when absolute.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace kesto::platform
