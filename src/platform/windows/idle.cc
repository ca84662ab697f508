/*
 * Puts the calling thread into Windows background mode, which lasts until something ends it;
 * nothing here does.
 */
#include "platform/idle.h"

#include <windows.h>

namespace kesto::platform {

Error MakeThisThreadIdle() {
  if (!SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) {
    return Error::System(static_cast<int>(GetLastError()), "set thread background mode", "");
  }
  return Error();
}

}  // namespace kesto::platform
