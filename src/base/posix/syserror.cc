#include "base/syserror.h"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace kesto {

std::string SystemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  std::string text(message);
  // Messages are lower case throughout ("no such file or directory").
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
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
