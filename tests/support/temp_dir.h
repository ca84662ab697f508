#pragma once
// A private temporary directory for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string>
#include <string_view>

namespace kesto::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as text.
  std::string Join(std::string_view name) const;
  // Writes content to path() / name (creating parent directories) and returns the path.
  std::string WriteFile(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; fails the calling test when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace kesto::testing
