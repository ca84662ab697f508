/*
 * Asks the Linux kernel which cores the process may use, and moves the calling thread to idle CPU
 * and I/O scheduling or reports whether it is there.
 */
#include "platform/scheduling.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kesto::platform {

namespace {

// From the kernel's ioprio interface, which glibc does not wrap.
constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS: with who 0, the calling thread
constexpr int kClassShift = 13;
constexpr int kClassIdle = 3;

}  // namespace

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A cpu_set_t has room for 1024 CPUs; a kernel whose mask is larger refuses the call, and the
  // answer is then 1.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

Error EnterBackground() {
  sched_param param{};
  param.sched_priority = 0;
  // The pthread call returns its error number and leaves errno alone, unlike the raw syscall
  // below.
  if (int rc = ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param); rc != 0) {
    return Error::System(rc, "sched_setscheduler", "SCHED_IDLE");
  }
  // The class sits above 13 bits of level: 3 << 13 is 24576, the idle class with level 0.
  if (::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift) != 0) {
    return Error::System(errno, "ioprio_set", "idle");
  }
  return Error();
}

ThreadPriority CurrentThreadPriority() {
  ThreadPriority priority;
  priority.idle_cpu = ::sched_getscheduler(0) == SCHED_IDLE;
  const long io = ::syscall(SYS_ioprio_get, kWhoProcess, 0);
  // The shift drops the level, so 24576 gives 3 again. A failed call returns -1 and counts as not
  // idle.
  priority.idle_io = io >= 0 && (io >> kClassShift) == kClassIdle;
  return priority;
}

}  // namespace kesto::platform
