#pragma once
// The one place per platform that turns operating-system error codes into text and kinds.

#include <string>

#include "base/error.h"

namespace kesto {

// The system's own message for code, in lower case ("no such file or directory").
std::string SystemErrorText(int code);

// The kind of the platform's error code: on POSIX, ENOENT is kNotFound, EEXIST
// kAlreadyExists, EISDIR kIsDirectory, ELOOP (a final link refused by O_NOFOLLOW)
// kLinkRefused, EAGAIN/EWOULDBLOCK kWouldBlock, ETIMEDOUT kTimedOut, ECANCELED
// kCancelled, and the connection failures that a later attempt may not meet
// (ECONNREFUSED, ECONNRESET, ECONNABORTED, ENETUNREACH, EHOSTUNREACH, ENETDOWN,
// EHOSTDOWN) kUnavailable; Windows maps its own codes alike. Any other code is kNone.
ErrorKind KindOfSystemCode(int code);

// The calling thread's last system error code (errno, or GetLastError on Windows).
int LastSystemError();

}  // namespace kesto
