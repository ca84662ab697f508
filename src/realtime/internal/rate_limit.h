#pragma once
// A bound on how many events of one kind are recorded: at most limit within a window that
// opens with the first event, the rest only counted, and the count handed out once the
// window is over, so that a storm costs a few events and a count instead of one each.
// Time comes from the caller, so tests move it by hand. One thread uses it (the written
// files' scanner), hence no lock.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kesto::realtime {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimit(size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Whether one more event may be recorded at now; if not, it is counted.
  bool Admit(Clock::time_point now) {
    if (!open_ || now - start_ >= window_) {
      open_ = true;
      start_ = now;
      admitted_ = 0;
    }
    if (admitted_ < limit_) {
      ++admitted_;
      return true;
    }
    ++refused_;
    return false;
  }

  // The events refused in a window that has ended by now (all of them with ended_or_not),
  // forgotten here; 0 when there are none.
  uint64_t TakeRefused(Clock::time_point now, bool ended_or_not = false) {
    if (refused_ == 0 || (!ended_or_not && now - start_ < window_)) return 0;
    const uint64_t refused = refused_;
    refused_ = 0;
    return refused;
  }

 private:
  const size_t limit_;
  const Clock::duration window_;
  bool open_ = false;
  Clock::time_point start_;
  size_t admitted_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace kesto::realtime
