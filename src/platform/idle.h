#pragma once
// Background work that must cost the host nothing it wants: the calling thread gets the
// lowest CPU and I/O priority the platform offers (Linux: SCHED_IDLE and the idle I/O
// class; Windows: the thread's background mode, which lowers both). For a thread of its
// own for the rest of its life; there is no way back.

#include "base/error.h"

namespace kesto::platform {

Error MakeThisThreadIdle();

}  // namespace kesto::platform
