#pragma once
// The scheduling of this process's threads as Linux reports it (sched_getscheduler and
// ioprio_get by thread ID), and an output stream that takes that reading whenever a
// record is pushed out, so that a test sees the threads of a scan while it runs.

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scheduling.h"

namespace kesto::testing {

struct TaskPriority {
  long tid = 0;
  bool idle_cpu = false;
  bool idle_io = false;
};

inline std::vector<TaskPriority> TaskPriorities() {
  std::vector<TaskPriority> tasks;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    TaskPriority task;
    task.tid = std::stol(entry.path().filename().string());
    task.idle_cpu = ::sched_getscheduler(static_cast<pid_t>(task.tid)) == SCHED_IDLE;
    const long io = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, task.tid);
    task.idle_io = io >= 0 && (io >> 13) == 3 /* IOPRIO_CLASS_IDLE */;
    tasks.push_back(task);
  }
  return tasks;
}

// Each flush notes the writing thread's own priority and every thread's.
class PriorityProbe : public std::stringbuf {
 public:
  struct Reading {
    long writer = 0;
    platform::ThreadPriority writer_priority;
    std::vector<TaskPriority> tasks;
  };
  std::vector<Reading> readings() const {
    std::lock_guard lock(mu_);
    return readings_;
  }

 protected:
  int sync() override {
    Reading reading{::syscall(SYS_gettid), platform::CurrentThreadPriority(), TaskPriorities()};
    std::lock_guard lock(mu_);
    readings_.push_back(std::move(reading));
    return 0;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Reading> readings_;  // guarded by mu_
};

}  // namespace kesto::testing
