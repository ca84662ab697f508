#pragma once
// The files written under the watched roots that wait for their scan. Bounded: a writer
// is never held up by the scanner, so when the queue is full the oldest pending file goes
// (and is counted) to make room. Repeated writes of one file while it waits are one entry,
// kept at its first place, so a file rewritten over and over cannot push others out nor
// be starved itself.
//
// Thread-safe: Push from the event sources' threads, Take from the scanner, Close from
// whoever stops the watcher; one lock guards everything.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kesto::realtime {

class WriteQueue {
 public:
  explicit WriteQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  struct Pushed {
    bool merged = false;                 // the file was waiting already
    std::optional<std::string> dropped;  // the oldest file, dropped to make room
  };
  // After Close, nothing is queued any more (and nothing dropped).
  Pushed Push(std::string path);

  // The oldest waiting file; nullopt once the queue is closed (what still waits is left).
  std::optional<std::string> Take();

  void Close();
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> order_;            // guarded by mu_: oldest first
  std::unordered_set<std::string> waiting_;  // guarded by mu_: the same paths, for merging
  bool closed_ = false;                      // guarded by mu_
};

// Files written on a platform that says only that a name changed, not that its writer is
// done (Windows): a file is handed on once it has seen no change for the settling time,
// so a file written in many pieces is scanned once, complete. Time comes from the caller,
// so tests move it by hand. One thread uses it (the source's), hence no lock.
class Settler {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Settler(Clock::duration settle) : settle_(settle) {}

  void Changed(const std::string& path, Clock::time_point now);
  // The files settled by now, oldest change first; they are forgotten here.
  std::deque<std::string> Settled(Clock::time_point now);
  // When the next file settles; nullopt when none waits.
  std::optional<Clock::time_point> NextDue() const;
  size_t size() const { return last_.size(); }

 private:
  const Clock::duration settle_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace kesto::realtime
