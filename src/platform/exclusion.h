#pragma once
// What an administrator leaves out of scans (--exclude): an absolute path, which leaves
// out that file or folder and everything under it, or a pattern matched against absolute
// paths, with "*" and "?" standing for any run of characters and any one character within
// one name, and a name that is exactly "**" for any number of folders (none included).
// A folder matched by a pattern takes everything under it along, so the walk need not
// enter it and a watcher that asks about one file gets the same answer as the walk.
//
// Names are compared as the platform's file systems compare them: on POSIX systems byte
// for byte with "/" between names; on Windows "\" and "/" both separate names and letters
// are compared without regard to case (ASCII, Latin-1 and Cyrillic letters; other scripts
// byte for byte). Repeated and trailing separators and "." names mean nothing; ".." in a
// value folds away the name before it.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kesto::platform {

enum class PathStyle {
  kPosix,    // "/" root, "/" between names, case kept
  kWindows,  // "C:\" or "\\server\share\" roots, "\" or "/" between names, case folded
};
#if defined(_WIN32)
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

// A set of --exclude values, immutable once parsed; Excluded may be called from any
// number of threads at once.
class Exclusions {
 public:
  Exclusions() = default;  // leaves nothing out

  // The values in the order given. Errors: "empty exclusion", or "exclusion %s is not an
  // absolute path or pattern" (relative values would depend on the working directory of
  // whichever process reads them).
  static Result<Exclusions> Parse(const std::vector<std::string>& values, PathStyle style = kNativePathStyle);

  // Whether absolute_path (as the walk spells it) or a folder above it is left out.
  bool Excluded(std::string_view absolute_path) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::u32string root;                // "/", "C:", "\\server\share", folded
    std::vector<std::u32string> names;  // name patterns, folded
    bool wildcard = false;              // some name holds "*" or "?"
  };
  static Result<Rule> ParseOne(std::string_view value, PathStyle style);
  static bool Matches(const Rule& rule, const std::u32string& root, const std::vector<std::u32string>& names);

  PathStyle style_ = kNativePathStyle;
  std::vector<Rule> rules_;
};

}  // namespace kesto::platform
