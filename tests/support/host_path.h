#pragma once
// Paths of the POSIX build host in a Windows build's tests: the build runs on Linux and
// bakes its own absolute paths (the programs under test) into the tests, and Wine shows the
// host's root file system as drive Z:.

#include <string>

namespace kesto::testing {

// path as a Windows program under Wine names it: an absolute POSIX path gets the drive
// Z:; anything else is returned as it is.
inline std::string HostPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  return path;
}

}  // namespace kesto::testing
