#pragma once
// Whether a Windows test runs under Wine, for the few expectations where Wine and Windows
// part ways and a test states both.

#include <windows.h>

namespace kesto::testing {

// Wine's ntdll exports its version; Windows' does not.
inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kesto::testing
