#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>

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

}  // namespace kesto::platform
