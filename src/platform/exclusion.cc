#include "platform/exclusion.h"

#include <optional>
#include <utility>

#include "base/utf8.h"

namespace kesto::platform {

namespace {

bool IsSeparator(char32_t c, PathStyle style) {
  return c == U'/' || (style == PathStyle::kWindows && c == U'\\');
}

// UTF-8 as code points; a byte that is no part of a well-formed sequence stands for
// itself in a range no character uses (U+DC80..U+DCFF), so odd names still compare.
std::u32string Decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t rune = 0;
    const size_t length = utf8::SequenceLength(text, i, &rune);
    if (length == 0) {
      out.push_back(0xDC00 + static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    out.push_back(rune);
    i += length;
  }
  return out;
}

// Upper case as Windows' file systems compare names, for the scripts administrators of
// this product name folders in; other characters are compared as they are.
char32_t Fold(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // Latin-1
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // Greek
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;                // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

struct Split {
  std::u32string root;
  std::vector<std::u32string> names;
};

// The root and the names of text, or nothing when text is not absolute.
std::optional<Split> SplitPath(std::string_view text, PathStyle style) {
  std::u32string chars = Decode(text);
  if (style == PathStyle::kWindows) {
    for (char32_t& c : chars) c = Fold(c);
  }
  Split split;
  size_t at = 0;
  auto next_name = [&]() {
    while (at < chars.size() && IsSeparator(chars[at], style)) ++at;
    const size_t begin = at;
    while (at < chars.size() && !IsSeparator(chars[at], style)) ++at;
    return chars.substr(begin, at - begin);
  };
  auto drive = [&](size_t i) {
    return i + 2 < chars.size() && chars[i] >= U'A' && chars[i] <= U'Z' && chars[i + 1] == U':' &&
           IsSeparator(chars[i + 2], style);
  };
  if (style == PathStyle::kPosix) {
    if (chars.empty() || chars[0] != U'/') return std::nullopt;
    split.root = U"/";
  } else if (drive(0)) {
    split.root = chars.substr(0, 2);
    at = 2;
  } else if (chars.size() > 2 && IsSeparator(chars[0], style) && IsSeparator(chars[1], style)) {
    at = 2;
    // "\\?\C:\..." is the same folder as "C:\..."; "\\server\share" is a root of its own.
    if (chars[2] == U'?' && chars.size() > 3 && IsSeparator(chars[3], style) && drive(4)) {
      split.root = chars.substr(4, 2);
      at = 6;
    } else {
      const std::u32string server = next_name();
      const std::u32string share = next_name();
      if (server.empty() || share.empty()) return std::nullopt;
      split.root = U"\\\\" + server + U"\\" + share;
    }
  } else {
    return std::nullopt;  // "C:name" and "\name" depend on the current drive or folder
  }
  for (;;) {
    std::u32string name = next_name();
    if (name.empty()) break;
    if (name == U".") continue;
    if (name == U"..") {
      if (!split.names.empty()) split.names.pop_back();
      continue;
    }
    split.names.push_back(std::move(name));
  }
  return split;
}

// "*" any run of characters, "?" any one, within a name.
bool NameMatches(std::u32string_view pattern, std::u32string_view name) {
  size_t p = 0;
  size_t n = 0;
  size_t star = std::u32string_view::npos;
  size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = n;
    } else if (star != std::u32string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace

Result<Exclusions::Rule> Exclusions::ParseOne(std::string_view value, PathStyle style) {
  if (value.empty()) return Error::Message("empty exclusion");
  std::optional<Split> split = SplitPath(value, style);
  if (!split.has_value()) {
    return Error::Message("exclusion " + std::string(value) + " is not an absolute path or pattern");
  }
  Rule rule;
  rule.root = std::move(split->root);
  rule.names = std::move(split->names);
  for (const std::u32string& name : rule.names) {
    if (name.find_first_of(U"*?") != std::u32string::npos) rule.wildcard = true;
  }
  return rule;
}

Result<Exclusions> Exclusions::Parse(const std::vector<std::string>& values, PathStyle style) {
  Exclusions exclusions;
  exclusions.style_ = style;
  for (const std::string& value : values) {
    auto rule = ParseOne(value, style);
    if (!rule.ok()) return rule.error();
    exclusions.rules_.push_back(std::move(*rule));
  }
  return exclusions;
}

bool Exclusions::Matches(const Rule& rule, const std::u32string& root,
                         const std::vector<std::u32string>& names) {
  if (rule.root != root) return false;
  const std::vector<std::u32string>& pattern = rule.names;
  if (!rule.wildcard) {
    if (names.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != names[i]) return false;
    }
    return true;
  }
  // reach[j]: the names matched so far cover exactly names[0, j). A path matches when the
  // whole pattern covers some leading part of it: the path itself or a folder above it.
  std::vector<char> reach(names.size() + 1, 0);
  reach[0] = 1;
  for (const std::u32string& part : pattern) {
    std::vector<char> next(names.size() + 1, 0);
    if (part == U"**") {
      bool any = false;
      for (size_t j = 0; j <= names.size(); ++j) {
        any = any || reach[j];
        next[j] = any;
      }
    } else {
      for (size_t j = 0; j < names.size(); ++j) {
        if (reach[j] && NameMatches(part, names[j])) next[j + 1] = 1;
      }
    }
    reach = std::move(next);
  }
  for (char covered : reach) {
    if (covered) return true;
  }
  return false;
}

bool Exclusions::Excluded(std::string_view absolute_path) const {
  if (rules_.empty()) return false;
  std::optional<Split> split = SplitPath(absolute_path, style_);
  if (!split.has_value()) return false;
  for (const Rule& rule : rules_) {
    if (Matches(rule, split->root, split->names)) return true;
  }
  return false;
}

}  // namespace kesto::platform
