#include "base/syserror.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace kesto {

std::string SystemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  // Messages are lower case throughout ("no such file or directory").
  return LowerCaseStart(message);
}

ErrorKind KindOfSystemCode(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EISDIR:
      return ErrorKind::kIsDirectory;
    case ELOOP:
      return ErrorKind::kLinkRefused;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ErrorKind::kWouldBlock;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case ECANCELED:
      return ErrorKind::kCancelled;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kNone;
  }
}

int LastSystemError() { return errno; }

}  // namespace kesto
