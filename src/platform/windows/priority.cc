#include "platform/priority.h"

#include <windows.h>

namespace kesto::platform {

Error EnterBackground() {
  if (!SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) {
    return Error::System(static_cast<int>(GetLastError()), "SetThreadPriority", "background");
  }
  return Error();
}

// Background mode shows as the idle priority; its I/O priority cannot be read on its own.
ThreadPriority CurrentThreadPriority() {
  ThreadPriority priority;
  priority.idle_cpu = GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE;
  priority.idle_io = priority.idle_cpu;
  return priority;
}

}  // namespace kesto::platform
