#pragma once
// Ties a run to the console's stop requests: the interrupt signal (Ctrl+C, Ctrl+Break)
// and the terminate signal (signal 15; on Windows also the console window closing, the
// user logging off and the system shutting down).

#include <memory>

#include "base/context.h"
#include "base/result.h"

namespace kesto::cli {

// While it lives, an interrupt or terminate request cancels context() (a child of the
// parent given to Subscribe) instead of ending the process. Destroying it ends the
// subscription: the platform's previous handling of the signals is back in place, and
// context() is cancelled too. Several subscriptions may live at once (up to 16 on
// POSIX); a request cancels all of them.
//
// Create and destroy it on one thread; context() may be used from any thread.
class SignalSubscription {
 public:
  static Result<std::unique_ptr<SignalSubscription>> Subscribe(const Context& parent);

  virtual ~SignalSubscription() = default;
  virtual const Context& context() const = 0;

 protected:
  SignalSubscription() = default;
};

}  // namespace kesto::cli
