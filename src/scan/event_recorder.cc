#include "scan/internal/event_recorder.h"

#include <utility>

namespace kesto::scan {

EventRecorder::EventRecorder(Record record, size_t max_pending)
    : record_(std::move(record)),
      max_pending_(max_pending == 0 ? 1 : max_pending),
      thread_([this] { Loop(); }) {}

EventRecorder::~EventRecorder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void EventRecorder::Add(model::Event event) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return pending_.size() < max_pending_; });
  pending_.push_back(std::move(event));
  lock.unlock();
  changed_.notify_all();
}

std::vector<Error> EventRecorder::TakeFailures() {
  std::lock_guard lock(mu_);
  return std::exchange(failures_, {});
}

std::vector<Error> EventRecorder::Drain() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
  return std::exchange(failures_, {});
}

void EventRecorder::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return !pending_.empty() || stopping_; });
    if (pending_.empty()) return;  // stopping, and nothing left to record
    // Everything that waits goes as one batch: the events that arrived while the last
    // batch was being made durable share the next one's flushes.
    std::vector<model::Event> batch = std::exchange(pending_, {});
    busy_ = true;
    lock.unlock();
    changed_.notify_all();  // room for Add
    std::vector<Error> results = record_(batch);
    lock.lock();
    busy_ = false;
    for (Error& err : results) {
      if (!err.ok()) failures_.push_back(std::move(err));
    }
    changed_.notify_all();  // Drain may be waiting
  }
}

}  // namespace kesto::scan
