#pragma once
// What the tests of the private state files look for beside a target: the ".kesto-<digits>"
// temporaries that an atomic write or a new file leaves while it works, and must not leave
// after it.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace kesto::secure {

// The names in directory that start with ".kesto-".
inline std::vector<std::string> Temporaries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".kesto-", 0) == 0) names.push_back(name);
  }
  return names;
}

inline bool IsTemporaryName(const std::string& name) {
  return std::regex_match(name, std::regex(R"(\.kesto-[0-9]+)"));
}

}  // namespace kesto::secure
