#pragma once
// Records a run's detection events on a thread of its own, in the order they were handed
// in. Recording an event makes it durable (the journal line and the spool file are flushed
// to disk), which takes milliseconds on ordinary disks; the walk goes on meanwhile instead
// of waiting for each flush, and the events that arrive meanwhile are recorded together
// as one batch, whose flushes the disk serves about as fast as one. Failures are collected
// for the run to report and count, one per event that failed.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace kesto::scan {

class EventRecorder {
 public:
  // Records a batch of events in order, one result per event
  // (state::EventJournal::RecordAll).
  using Record = std::function<std::vector<Error>(std::span<const model::Event>)>;

  // At most max_pending events wait at once; Add blocks beyond that, so memory stays
  // bounded however many files are detected. Each batch is what waited when the recording
  // thread got to it, so at most max_pending too.
  explicit EventRecorder(Record record, size_t max_pending = 256);
  // Records everything still pending before it returns: events handed in are never lost,
  // whichever way the run ends.
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  void Add(model::Event event);
  // The failures so far, without waiting; each is returned once.
  std::vector<Error> TakeFailures();
  // Waits until every event handed in has been recorded, then returns the remaining failures.
  std::vector<Error> Drain();

 private:
  void Loop();

  Record record_;  // called on thread_ only, outside mu_
  const size_t max_pending_;
  std::mutex mu_;  // guards every field below but thread_
  std::condition_variable changed_;
  std::vector<model::Event> pending_;  // handed in, not yet taken by thread_
  bool busy_ = false;                  // a batch is being recorded outside the lock
  bool stopping_ = false;
  std::vector<Error> failures_;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace kesto::scan
