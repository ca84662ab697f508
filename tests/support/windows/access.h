#pragma once
// The access list of a file or directory as the system reports it, for tests that check
// who may reach the state directory.

// <aclapi.h> and <sddl.h> need the types <windows.h> declares.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <string>
#include <string_view>

#include "platform/windows/wide.h"

namespace kesto::testing {

// path's access list in the descriptor language: "D:", then "P" when nothing is inherited
// from the parent, "AI" for inheritance, and one (type;flags;rights;;;trustee) per entry.
// A failure comes back as its own text, which no expectation matches.
inline std::string AccessOf(const std::string& path) {
  auto wide = platform::windows::WidePath(path, "access");
  if (!wide.ok()) return wide.error().text();
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &access, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return "GetNamedSecurityInfoW: " + std::to_string(code);
  LPWSTR text = nullptr;
  std::string result = "no text";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text, nullptr)) {
    auto narrow = platform::windows::NarrowText(text, "access");
    result = narrow.ok() ? *narrow : narrow.error().text();
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

// Whether the access list text has an entry for trustee (an alias such as "WD").
inline bool Grants(const std::string& access, std::string_view trustee) {
  return access.find(";;;" + std::string(trustee) + ")") != std::string::npos;
}

// The trustees that stand for users other than the system and its administrators:
// Everyone, Users, Authenticated Users, Interactive.
inline constexpr std::string_view kOtherUsers[] = {"WD", "BU", "AU", "IU"};

}  // namespace kesto::testing
