#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kesto::platform {

Result<std::string> ExecutablePath() {
  // readlink does not say whether it cut the name: a result that fills the buffer may be
  // cut, so the buffer grows until the name fits with room to spare.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return Error::System(errno, "readlink", "/proc/self/exe");
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (size_t{1} << 20)) return Error::System(ENAMETOOLONG, "readlink", "/proc/self/exe");
    buffer.resize(buffer.size() * 2);
  }
}

std::string InstalledDataDirectory() {
  // ProgramData lets a test (or a Windows-like layout) put the directory elsewhere.
  const char* program_data = std::getenv("ProgramData");
  if (program_data != nullptr && *program_data != '\0') {
    std::string dir = program_data;
    if (dir.back() != '/') dir += '/';
    return dir + "Kesto";
  }
  return "/var/lib/kesto";
}

}  // namespace kesto::platform
