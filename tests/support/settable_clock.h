#pragma once
// A wall clock that tests set by hand (the clock option of the stores and the client).

#include <functional>
#include <memory>
#include <mutex>

#include "base/time.h"

namespace kesto::testing {

// Shared by copies, read from any thread.
class SettableClock {
 public:
  explicit SettableClock(Time start = Time::Now()) : now_(std::make_shared<Time>(start)) {}
  void Set(Time now) {
    std::lock_guard lock(*mu_);
    *now_ = now;
  }
  Time Get() const {
    std::lock_guard lock(*mu_);
    return *now_;
  }
  std::function<Time()> AsFunction() const {
    return [mu = mu_, now = now_] {
      std::lock_guard lock(*mu);
      return *now;
    };
  }

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<Time> now_;
};

}  // namespace kesto::testing
