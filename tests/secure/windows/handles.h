#pragma once
// What the Windows cases of the private state files look at: the read-only attribute that
// stands where POSIX has modes, and a handle of another program on a file.

#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kesto::secure {

inline bool ReadOnly(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(std::filesystem::path(path).wstring().c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// A handle of another program on path with the given access and share modes, closed when
// it goes out of scope.
class OtherHandle {
 public:
  OtherHandle(const std::string& path, DWORD access, DWORD share)
      : handle_(CreateFileW(std::filesystem::path(path).wstring().c_str(), access, share, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherHandle() {
    if (valid()) CloseHandle(handle_);
  }
  OtherHandle(const OtherHandle&) = delete;
  OtherHandle& operator=(const OtherHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace kesto::secure
