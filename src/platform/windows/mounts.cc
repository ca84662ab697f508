/*
 * Judges a path's volume by its file system name, and answers that no file belongs to a pseudo
 * file system.
 */
#include "platform/mounts.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide.h"

namespace kesto::platform {

bool KeepsChangeTimes(const std::string& path) {
  auto wide = windows::WidePath(path, "volume");
  // Any failed step answers false, so an unknown volume is never credited with keeping change
  // times.
  if (!wide.ok()) return false;
  wchar_t root[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(wide->c_str(), root, MAX_PATH)) return false;
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH)) return false;
  const std::wstring type(name);
  // The match is exact: "FAT32" gives false.
  return type == L"NTFS" || type == L"ReFS";
}

// Windows shows no kernel objects as files on its volumes.
PseudoFileSystems PseudoFileSystems::Find() { return PseudoFileSystems(); }

bool PseudoFileSystems::Contains(const std::string&, const FileInfo&) const { return false; }

}  // namespace kesto::platform
