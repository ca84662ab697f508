#include "engine/internal/waiter.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kesto::engine {

// The C++ library's atomic wait is a futex on Linux. MinGW's GCC 12 builds it from a
// mutex and a condition variable and can miss a notify that races with a sleeper going to
// sleep, leaving it asleep for good; Windows' own address wait has no such gap.
#if defined(_WIN32)
void SleepWhileEquals(const std::atomic<uint64_t>& word, uint64_t seen) {
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) &&
                std::atomic<uint64_t>::is_always_lock_free);
  WaitOnAddress(const_cast<std::atomic<uint64_t>*>(&word), &seen, sizeof(seen), INFINITE);
}

void WakeAllSleepers(std::atomic<uint64_t>& word) { WakeByAddressAll(&word); }
#else
void SleepWhileEquals(const std::atomic<uint64_t>& word, uint64_t seen) {
  word.wait(seen, std::memory_order_seq_cst);
}

void WakeAllSleepers(std::atomic<uint64_t>& word) { word.notify_all(); }
#endif

}  // namespace kesto::engine
