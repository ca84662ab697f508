#pragma once
// Scheduling: the cores this process may run on, and the calling thread's priority.
// Background work (the agent's scheduled
// scans) runs at the system's idle CPU and I/O priority, so that a host's own work never
// waits for it. Linux in posix/ (SCHED_IDLE and the idle I/O class, both per thread and
// inherited by threads it starts); Windows in windows/ (the thread's background mode:
// idle CPU, very low I/O and memory priority, for that thread only).

#include <cstddef>

#include "base/error.h"

namespace kesto::platform {

// The cores this process may run on (its affinity, as taskset or a container sets it),
// at least 1.
size_t UsableCores();

// Lowers the calling thread to background priority for the rest of its life. An error
// leaves it where it was; callers may go on at normal priority.
Error EnterBackground();

// The calling thread's priority as the system reports it.
struct ThreadPriority {
  bool idle_cpu = false;  // SCHED_IDLE; on Windows THREAD_PRIORITY_IDLE
  bool idle_io = false;   // the idle I/O class; on Windows the same background mode
};
ThreadPriority CurrentThreadPriority();

}  // namespace kesto::platform
