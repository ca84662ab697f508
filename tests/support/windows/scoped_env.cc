// The process environment block, which child processes inherit and GetEnvironmentVariableW
// reads; the C library's copy (getenv) is left alone.

#include "support/scoped_env.h"

#include <windows.h>

#include <vector>

#include "platform/windows/wide.h"

namespace kesto::testing {
namespace {

using platform::windows::Invalid;

// Text that cannot be converted becomes an empty string.
std::wstring Wide(const std::string& text) {
  Result<std::wstring> wide = platform::windows::WidePath(text, "setenv", Invalid::kReplace);
  return wide.ok() ? std::move(*wide) : std::wstring();
}

// No value removes the variable, which differs from setting it to an empty string.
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
  // The sizing call counts the closing NUL and the reading call does not: for "abc" needed is 4
  // and got is 3. Zero means that the variable is not set, so previous_ stays empty and the
  // destructor removes the variable again.
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed > 0) {
    std::vector<wchar_t> old(needed);
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), old.data(), needed);
    Result<std::string> narrow =
        platform::windows::NarrowText(std::wstring_view(old.data(), got), "getenv", Invalid::kReplace);
    if (narrow.ok()) previous_ = std::move(*narrow);
  }
  Set(name_, value);
}

// Objects for the same name must end in reverse order, as scopes do, since each restores the value
// it found.
ScopedEnv::~ScopedEnv() { Set(name_, previous_); }

}  // namespace kesto::testing
