#include "base/syserror.h"

#include <winsock2.h>
#include <windows.h>

#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace kesto {

std::string SystemErrorText(int code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    int bytes =
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
      text.pop_back();
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "system error " + std::to_string(code);
  return LowerCaseStart(std::move(text));
}

ErrorKind KindOfSystemCode(int code) {
  // Winsock codes (WSAE*) arrive here from sockets through the same integer.
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorKind::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::kAlreadyExists;
    case ERROR_DIRECTORY_NOT_SUPPORTED:  // what the platform layer reports for a directory opened as a file
      return ErrorKind::kIsDirectory;
    case ERROR_CANT_RESOLVE_FILENAME:  // what the platform layer reports for a refused reparse point
      return ErrorKind::kLinkRefused;
    case ERROR_NO_DATA:
    case ERROR_LOCK_VIOLATION:  // a lock taken without waiting is held elsewhere
    case WSAEWOULDBLOCK:
      return ErrorKind::kWouldBlock;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case WSAETIMEDOUT:
      return ErrorKind::kTimedOut;
    case ERROR_CANCELLED:
    case ERROR_OPERATION_ABORTED:
      return ErrorKind::kCancelled;
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kNone;
  }
}

int LastSystemError() { return static_cast<int>(GetLastError()); }

}  // namespace kesto
