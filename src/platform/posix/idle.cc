#include "platform/idle.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kesto::platform {

namespace {
// From the kernel's ioprio interface, which the C library does not wrap.
constexpr int kIoprioWhoProcess = 1;  // with a thread ID: that thread alone
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
}  // namespace

Error MakeThisThreadIdle() {
  sched_param param{};
  if (int rc = pthread_setschedparam(pthread_self(), SCHED_IDLE, &param); rc != 0) {
    return Error::System(rc, "set scheduling class", "idle");
  }
  const long tid = syscall(SYS_gettid);
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid),
              kIoprioClassIdle << kIoprioClassShift) != 0) {
    return Error::System(errno, "set I/O priority class", "idle");
  }
  return Error();
}

}  // namespace kesto::platform
