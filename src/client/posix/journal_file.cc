#include "client/journal_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/syserror.h"
#include "client/internal/journal_lines.h"

namespace kesto::client {
namespace {

// Whether the file ends inside a line: its last byte is not a line feed. An append that
// failed part-way (a full file system) leaves such a fragment; the next line then starts
// on a line of its own instead of joining it. A file that cannot be read is taken as whole.
bool EndsInsideLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  ssize_t got = -1;
  do {
    got = ::pread(fd, &last, 1, st.st_size - 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 && last != '\n';
}

// Takes back the written bytes of a short append, when nothing was appended after them
// (the file still ends where they end). Best effort: if another process's line follows,
// the fragment stays and the next append starts on a new line.
void TakeBack(int fd, size_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end < 0 || ::fstat(fd, &st) != 0 || st.st_size != end) return;
  const off_t start = end - static_cast<off_t>(written);
  if (start < 0) return;
  int rc = -1;
  do {
    rc = ::ftruncate(fd, start);
  } while (rc != 0 && errno == EINTR);
}

}  // namespace

Error AppendOnce(const std::string& path, std::string_view data) {
  int fd = -1;
  do {
    // Never through a link: a link put in place of the journal would have each line
    // appended to its target, and a dangling one would create that target. Read access
    // only looks at the last byte (EndsInsideLine).
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::System(errno, "open", path);

  std::string mended;
  if (EndsInsideLine(fd)) data = AfterFragment(data, mended);

  Error failure;
  ssize_t written = -1;
  do {
    written = ::write(fd, data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    failure = Error::System(errno, "write", path);
  } else if (static_cast<size_t>(written) != data.size()) {
    // A second write could land after another process's line; the fragment is taken
    // back instead, and the failure reported.
    TakeBack(fd, static_cast<size_t>(written));
    failure = Error::Message("write " + path + ": short write");
  }
  if (::close(fd) != 0 && failure.ok()) failure = Error::System(errno, "close", path);
  return failure;
}

}  // namespace kesto::client
