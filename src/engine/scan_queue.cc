#include "engine/scan_queue.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/scheduling.h"

namespace kesto::engine {

namespace {

// Files of at least this size are started before smaller ones that wait (largest first);
// below it a file is a few reads, and the order added keeps the walk's locality.
constexpr int64_t kLargeBytes = 1 << 20;

// A taker waiting on a full queue is woken once this many results are ready in order (or
// when the workers are about to run out of files), not once per file: each wake-up costs
// the workers' cores a trip through the scheduler.
constexpr size_t kTakeBatch = 32;

}  // namespace

size_t DefaultScanWorkers() { return std::clamp<size_t>(platform::UsableCores(), 1, kMaxScanWorkers); }

ScanQueue::ScanQueue(const Engine& engine, const Context& ctx, const ScanQueueOptions& options)
    : engine_(engine),
      ctx_(ctx),
      window_(std::max<size_t>(options.window, 1)),
      worker_count_(options.workers == 0 ? DefaultScanWorkers() : options.workers),
      background_(options.background) {}

// Called without mu_ held.
Result<Finding> ScanQueue::ScanOne(const std::string& path) const {
  if (Error err = ctx_.Err(); !err.ok()) return err;
  return engine_.ScanContext(ctx_, path);
}

ScanQueue::~ScanQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool ScanQueue::full() const {
  std::lock_guard lock(mu_);
  return slots_.size() >= window_;
}

size_t ScanQueue::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

size_t ScanQueue::workers_started() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

// With mu_ held (lock), before the file is queued: one more worker when every file waiting
// to start, this one included, would otherwise have none free to take it. A worker costs
// its thread's start and end and its scan state, which a run of few files never needs
// eight of.
void ScanQueue::StartWorkerIfNeeded(std::unique_lock<std::mutex>& lock) {
  if (inline_ || start_failed_ || workers_.size() >= worker_count_) return;
  const size_t waiting = slots_.size() - started_ + 1;
  if (waiting <= idle_) return;
  try {
    workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // No thread to be had (resource limits): whatever started does the work; with none,
    // every file is scanned here, as it is added. No further start is tried.
    start_failed_ = true;
    inline_ = workers_.empty();
    return;
  }
  // A background queue's workers set their processor class and then their I/O class,
  // two calls apart: until both are set, whoever looks at the process (the system's
  // tools, the tests) sees a worker that is half background. Nothing is scanned before
  // that either way; waiting here, once per worker, makes the half-set worker unobservable.
  if (background_) settled_cv_.wait(lock, [this] { return settled_ == workers_.size(); });
}

void ScanQueue::Add(std::string path, int64_t size) {
  std::unique_lock lock(mu_);
  StartWorkerIfNeeded(lock);
  if (inline_) {
    lock.unlock();
    Result<Finding> result = ScanOne(path);
    lock.lock();
    slots_.push_back(Slot{std::move(path), true, std::move(result)});
    ++started_;
    ++oldest_waiting_;
    ++ready_;
    return;
  }
  if (size >= kLargeBytes) large_.emplace(size, taken_ + slots_.size());
  slots_.push_back(Slot{std::move(path), false, std::nullopt});
  lock.unlock();
  work_.notify_one();
}

Result<Finding> ScanQueue::Take() {
  std::unique_lock lock(mu_);
  if (ready_ == 0) done_.wait(lock, [this] { return TakerMayGo(); });
  return TakeFront();
}

// With mu_ held.
bool ScanQueue::TakerMayGo() const {
  return ready_ > 0 && (ready_ >= kTakeBatch || slots_.size() - started_ <= kTakeBatch);
}

std::optional<Result<Finding>> ScanQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (ready_ == 0) return std::nullopt;
  return TakeFront();
}

// With mu_ held and the front's result ready.
Result<Finding> ScanQueue::TakeFront() {
  Result<Finding> result = std::move(*slots_.front().result);
  slots_.pop_front();
  --started_;  // a ready slot was started
  --ready_;
  ++taken_;
  return result;
}

// With mu_ held and a slot waiting to start: the sequence number of the largest large file
// waiting, else of the oldest file waiting. A slot taken was started, so an entry of
// large_ before taken_ is stale like one whose slot has started.
uint64_t ScanQueue::NextToStart() {
  while (!large_.empty()) {
    const uint64_t sequence = large_.top().second;
    large_.pop();
    if (sequence >= taken_ && !slots_[sequence - taken_].started) return sequence;
  }
  // Slots started out of order may have been taken since: none before taken_ waits.
  oldest_waiting_ = std::max(oldest_waiting_, taken_);
  while (slots_[oldest_waiting_ - taken_].started) ++oldest_waiting_;
  return oldest_waiting_++;
}

void ScanQueue::Work() {
  // Should the system refuse, the worker scans at normal priority: slower hosts are
  // better than no scan.
  if (background_) (void)platform::EnterBackground();
  std::unique_lock lock(mu_);
  ++settled_;
  settled_cv_.notify_all();
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || started_ < slots_.size(); });
    --idle_;
    if (stopping_) return;
    const uint64_t sequence = NextToStart();
    Slot& slot = slots_[sequence - taken_];
    slot.started = true;
    const std::string path = slot.path;
    ++started_;
    lock.unlock();
    Result<Finding> result = ScanOne(path);
    lock.lock();
    // Slots before this one may have been taken meanwhile, never this one.
    slots_[sequence - taken_].result = std::move(result);
    while (ready_ < slots_.size() && slots_[ready_].result.has_value()) ++ready_;
    if (TakerMayGo()) done_.notify_one();
  }
}

}  // namespace kesto::engine
