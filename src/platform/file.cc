// What a file does on every platform, built on the platform's own Read.

#include "platform/file.h"

namespace kesto::platform {

Result<size_t> File::ReadFull(void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    auto n = Read(bytes + done, size - done);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

}  // namespace kesto::platform
