#pragma once
// How the two threads of a lane hand work to each other: a spin lock for the bookkeeping,
// and a change counter that a thread with nothing to do watches, spinning a little while
// before it sleeps.
//
// Both are built for hand-overs of some tens of microseconds between two threads that
// each have a core: a lock held for a few dozen instructions, a wait that usually ends
// while still spinning. Going to sleep in the kernel costs a system call to be woken and
// a trip through the scheduler, which on small files costs more than the work itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/internal/thread_annotations.h"

namespace kesto::engine {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A lock whose critical sections are short and never block: a waiter spins instead of
// sleeping.
class CAPABILITY("mutex") SpinLock {
 public:
  void lock() ACQUIRE() {
    for (int i = 1; flag_.test_and_set(std::memory_order_acquire); ++i) {
      CpuRelax();
      // The holder lost its core: let it have one.
      if (i % 1024 == 0) std::this_thread::yield();
    }
  }
  bool try_lock() TRY_ACQUIRE(true) { return !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() RELEASE() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// Holds a SpinLock from construction to destruction; Unlock and Lock let go of it and
// take it again in between (the destructor lets go only when held).
class SCOPED_CAPABILITY SpinGuard {
 public:
  explicit SpinGuard(SpinLock& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~SpinGuard() RELEASE() {
    if (held_) mu_.unlock();
  }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  SpinLock& mu_;
  bool held_ = true;
};

// Sleeps while word holds seen; returns at once when it no longer does. It may also
// return without a change (a spurious wake), so callers look again.
void SleepWhileEquals(const std::atomic<uint64_t>& word, uint64_t seen);
// Wakes every thread asleep in SleepWhileEquals on word.
void WakeAllSleepers(std::atomic<uint64_t>& word);

// A counter of changes to state that some lock guards. A thread that finds nothing to do
// notes the count (with the lock held), lets go of the lock and waits for the count to
// move; whoever changes the state calls Changed (with the lock held or not). No change is
// missed: one noted before the wait ends it at once.
class ChangeWaiter {
 public:
  // How long Wait spins before it sleeps. Hashing a window takes some tens of
  // microseconds, and the gap between two files of a scan is of the same order.
  static constexpr std::chrono::microseconds kSpin{100};

  uint64_t Seen() const { return version_.load(std::memory_order_acquire); }

  // Marks a change; wakes a sleeping waiter.
  void Changed() {
    // Sequentially consistent, like a sleeper's count and its re-read of version_:
    // either it sees this change before it sleeps, or this sees it asleep.
    version_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) WakeAllSleepers(version_);
  }

  // Spins until the count moves away from seen or the budget is spent; true when it moved.
  bool SpinFor(uint64_t seen, std::chrono::microseconds budget) const {
    const auto until = std::chrono::steady_clock::now() + budget;
    for (int i = 1;; ++i) {
      CpuRelax();
      if (version_.load(std::memory_order_acquire) != seen) return true;
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // Returns once the count has moved away from seen: spins for kSpin, then sleeps.
  void Wait(uint64_t seen) {
    if (SpinFor(seen, kSpin)) return;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (version_.load(std::memory_order_seq_cst) == seen) SleepWhileEquals(version_, seen);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  // On its own cache line, so that a spinning waiter does not slow down the thread that
  // works beside it.
  alignas(64) std::atomic<uint64_t> version_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace kesto::engine
