#pragma once
// The one place per platform that turns operating-system error codes into text and kinds.

#include <string>

namespace kesto {

// The system's own message for code, in lower case ("no such file or directory").
std::string SystemErrorText(int code);

// The platform's not-found codes (ENOENT on POSIX; file and path not found on Windows).
bool IsNotFoundCode(int code);

// The calling thread's last system error code (errno, or GetLastError on Windows).
int LastSystemError();

}  // namespace kesto
