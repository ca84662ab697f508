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

bool IsNotFoundCode(int code) { return code == ENOENT; }

int LastSystemError() { return errno; }

}  // namespace kesto
