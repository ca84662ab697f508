#pragma once
// Scans many files with the engine, several at a time (one per core for a person waiting,
// two for the agent's background scans), and hands back their results in the order the
// files were added.
//
// Each file is scanned whole by one worker thread: with many files to go, files side by
// side keep the cores busy with no hand-over inside a file, and a file's opening, metadata
// checks and closing overlap with the other files' reading. Workers take the files in the
// order added, except that a large file waiting (by the size the caller saw) is started
// before the small ones: otherwise a run whose last large file comes late ends with one
// worker reading it while the others have nothing left to do.
//
// Every file gets exactly the answer Engine::ScanContext gives it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "engine/engine.h"

namespace kesto::engine {

// How a queue scans.
struct ScanQueueOptions {
  // Files scanned at once, each on a worker thread of its own; 0: one per core the system
  // offers, at most kMaxScanWorkers.
  size_t workers = 0;
  // The workers run at background priority (platform/scheduling.h).
  bool background = false;
  // Files added and not yet taken, at most; a run's memory stays bounded by it.
  size_t window = 4'096;
};

// A bound on the workers of a machine with many cores. Files at once scale with the cores
// while nothing in a file's pass waits on another (one file per worker, each with its own
// buffer and scratch space, no lock taken while reading, hashing and matching): 91% of
// eight times one worker at 8, next to 92% for the same work in plain C
// (bench/scan/README.md). Past some number the reads wait on the same disk and memory bus,
// and a worker beyond that only costs its thread and its scan state (a 65 KiB buffer and
// the matcher's scratch space).
inline constexpr size_t kMaxScanWorkers = 16;

// The workers a queue with options.workers 0 starts on this machine.
size_t DefaultScanWorkers();

class ScanQueue {
 public:
  static constexpr size_t kDefaultWindow = ScanQueueOptions{}.window;

  // engine must outlive the queue. Scanning starts with the first Add; workers are started
  // as files wait with none of them free, up to the number asked for, so that a run of one
  // file starts one thread and a run that reads no file starts none.
  ScanQueue(const Engine& engine, const Context& ctx, const ScanQueueOptions& options);
  ScanQueue(const Engine& engine, const Context& ctx, size_t window = kDefaultWindow)
      : ScanQueue(engine, ctx, ScanQueueOptions{0, false, window}) {}
  // Stops at once: files not yet started are not scanned, results not taken are dropped.
  ~ScanQueue();
  ScanQueue(const ScanQueue&) = delete;
  ScanQueue& operator=(const ScanQueue&) = delete;

  // Whether window files are waiting to be taken: Add must wait for a Take first.
  bool full() const;
  // Files added and not yet taken.
  size_t size() const;
  // Worker threads started so far (none while every file is scanned by Add itself).
  size_t workers_started() const;

  // Queues path for scanning; size is the file's size as the caller saw it (0 when not
  // known), which only decides when it is started. Requires !full().
  void Add(std::string path, int64_t size = 0);
  // The result of the oldest file not yet taken, waiting until it is ready. Requires
  // size() > 0.
  Result<Finding> Take();
  // The same, but only when it is ready now.
  std::optional<Result<Finding>> TryTake();

 private:
  struct Slot {
    std::string path;
    bool started = false;
    std::optional<Result<Finding>> result;
  };
  // A large file not yet started: its size as added and its sequence number.
  using Large = std::pair<int64_t, uint64_t>;

  void Work();
  Result<Finding> ScanOne(const std::string& path) const;
  bool TakerMayGo() const;
  uint64_t NextToStart();
  Result<Finding> TakeFront();

  const Engine& engine_;
  const Context ctx_;
  const size_t window_;
  const size_t worker_count_;
  const bool background_;
  // Guards the fields below (workers_ is started in Add with it held, joined by the destructor).
  mutable std::mutex mu_;
  std::condition_variable work_;        // a file to start, or stopping
  std::condition_variable done_;        // a result is ready
  std::condition_variable settled_cv_;  // a worker has set its priority (settled_ grew)
  std::deque<Slot> slots_;              // from the oldest not taken to the newest added
  size_t started_ = 0;                  // slots of slots_ being scanned or done
  size_t ready_ = 0;                    // slots_[0, ready_) hold results
  uint64_t taken_ = 0;                  // results taken so far: the sequence number of slots_[0]
  uint64_t oldest_waiting_ = 0;         // no slot before this sequence number waits to start
  // Large files added and not yet started, the largest on top; entries of files started
  // meanwhile in order are dropped when they come up.
  std::priority_queue<Large> large_;
  void StartWorkerIfNeeded(std::unique_lock<std::mutex>& lock);

  size_t settled_ = 0;  // workers that have set their priority and wait for files
  size_t idle_ = 0;     // workers waiting on work_ for a file (woken or not)
  bool stopping_ = false;
  bool start_failed_ = false;         // a worker could not be started: no more are tried
  bool inline_ = false;               // no worker thread could be started: Add scans
  std::vector<std::thread> workers_;  // started by Add as needed, at most worker_count_
};

}  // namespace kesto::engine
