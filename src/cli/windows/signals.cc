// Console control events: Ctrl+C and Ctrl+Break are the interrupt; closing the console
// window, logging off and shutting down are the terminate request. The system calls the
// handler on a thread of its own, so the handler cancels the contexts directly.

#include "cli/signals.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kesto::cli {
namespace {

class WindowsSubscription;

// The console handler can only reach process-wide state: the live subscriptions.
std::mutex g_mu;
std::condition_variable g_changed;
std::vector<WindowsSubscription*> g_live;

BOOL WINAPI OnConsoleCtrl(DWORD type);

class WindowsSubscription final : public SignalSubscription {
 public:
  WindowsSubscription(Context ctx, CancelScope cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  ~WindowsSubscription() override {
    if (registered_) {
      std::lock_guard lock(g_mu);
      g_live.erase(std::find(g_live.begin(), g_live.end(), this));
      if (g_live.empty()) ::SetConsoleCtrlHandler(OnConsoleCtrl, FALSE);
    }
    g_changed.notify_all();
    cancel_();
  }

  const Context& context() const override { return ctx_; }

  Error Register() {
    std::lock_guard lock(g_mu);
    if (g_live.empty() && !::SetConsoleCtrlHandler(OnConsoleCtrl, TRUE)) {
      return Error::System(static_cast<int>(::GetLastError()), "SetConsoleCtrlHandler", "");
    }
    g_live.push_back(this);
    registered_ = true;
    return Error();
  }

  // Called with g_mu held.
  void Cancel() const { cancel_(); }

 private:
  Context ctx_;
  CancelScope cancel_;
  bool registered_ = false;
};

BOOL WINAPI OnConsoleCtrl(DWORD type) {
  bool terminate = false;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      terminate = true;
      break;
    default:
      return FALSE;
  }
  std::unique_lock lock(g_mu);
  if (g_live.empty()) return FALSE;  // the next handler, or the default, decides
  for (WindowsSubscription* sub : g_live) sub->Cancel();
  if (terminate) {
    // The process ends as soon as this handler returns: give the cancelled run the time
    // the system allows to wind down, until its subscription ends.
    g_changed.wait(lock, [] { return g_live.empty(); });
  }
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<SignalSubscription>> SignalSubscription::Subscribe(const Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  auto sub = std::make_unique<WindowsSubscription>(std::move(ctx), std::move(cancel));
  if (Error err = sub->Register(); !err.ok()) return err;
  return std::unique_ptr<SignalSubscription>(std::move(sub));
}

}  // namespace kesto::cli
