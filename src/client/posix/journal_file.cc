#include "client/journal_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/syserror.h"

namespace kesto::client {

Error AppendOnce(const std::string& path, std::string_view data) {
  int fd = -1;
  do {
    // Never through a link: a link put in place of the journal would have each line
    // appended to its target, and a dangling one would create that target.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::System(errno, "open", path);

  Error failure;
  ssize_t written = -1;
  do {
    written = ::write(fd, data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    failure = Error::System(errno, "write", path);
  } else if (static_cast<size_t>(written) != data.size()) {
    // A second write could land after another process's line; report instead.
    failure = Error::Message("write " + path + ": short write");
  }
  if (::close(fd) != 0 && failure.ok()) failure = Error::System(errno, "close", path);
  return failure;
}

}  // namespace kesto::client
