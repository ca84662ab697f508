#include "platform/scheduling.h"

#include <windows.h>

namespace kesto::platform {

size_t UsableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  size_t count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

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
