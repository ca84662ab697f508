// The process environment block, which child processes inherit and GetEnvironmentVariableW
// reads; the C library's copy (getenv) is left alone.

#include <windows.h>

#include <vector>

#include "support/scoped_env.h"

namespace kesto::testing {
namespace {

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

void Set(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = Wide(name);
  if (value) {
    SetEnvironmentVariableW(wide_name.c_str(), Wide(*value).c_str());
  } else {
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  const std::wstring wide_name = Wide(name_);
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed > 0) {
    std::vector<wchar_t> old(needed);
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), old.data(), needed);
    previous_ = Narrow(std::wstring(old.data(), got));
  }
  Set(name_, value);
}

ScopedEnv::~ScopedEnv() { Set(name_, previous_); }

}  // namespace kesto::testing
