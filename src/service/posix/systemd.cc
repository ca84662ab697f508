// systemd as the service manager: a Type=notify service tells systemd through the socket
// named by NOTIFY_SOCKET when it is ready (once the agent has recorded its start), when it
// is stopping and what it is doing. systemd stops a service with the terminate signal,
// which this binding hands to the host as the shutdown control; the host refuses nothing
// else here, since systemd sends no other controls.
//
// libsystemd is loaded only when the service starts: no other command needs it, and its
// dependencies would otherwise be mapped on every start of every command.

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/shared_library.h"
#include "service/manager.h"

namespace kesto::service {
namespace {

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(const Context& console) : console_(console) {}

  Error Dispatch(std::string_view, ServiceMain main) override {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
      return Error::Message("not started by systemd as a notify service (NOTIFY_SOCKET is not set)");
    }
    auto library = platform::SharedLibrary::Open("libsystemd.so.0");
    if (!library.ok()) return library.error();
    auto notify = library->Function<decltype(&sd_notify)>("sd_notify");
    if (!notify.ok()) return notify.error();
    {
      std::lock_guard lock(mu_);
      library_.emplace(std::move(*library));
      notify_ = *notify;
    }
    std::thread service_main([this, main = std::move(main)] {
      main();
      {
        std::lock_guard lock(mu_);
        main_done_ = true;
      }
      cv_.notify_all();
    });
    const DoneSubscription wake = console_.OnDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    // The terminate signal becomes the shutdown control, once, as soon as the service
    // main has registered its handler.
    ControlHandler to_shut_down;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return main_done_ || (console_.Done() && handler_); });
      if (!main_done_) to_shut_down = handler_;
    }
    if (to_shut_down) to_shut_down(kControlShutdown);
    service_main.join();
    return Error();
  }

  Result<StatusHandle> RegisterHandler(std::string_view, ControlHandler handler) override {
    {
      std::lock_guard lock(mu_);
      handler_ = std::move(handler);
    }
    cv_.notify_all();
    return StatusHandle{1};
  }

  void SetStatus(StatusHandle, const ServiceStatus& status) override {
    std::string message;
    switch (status.current_state) {
      case kStartPending:
        message = "STATUS=starting";
        break;
      case kRunning:
        message = "STATUS=agent starting: update, cached definitions, proxy";
        break;
      case kStopPending:
        message = "STOPPING=1\nSTATUS=stopping: system shutdown";
        break;
      case kStopped:
        message = status.win32_exit_code == 0 ? "STATUS=stopped" : "STATUS=stopped after an agent failure";
        break;
      default:
        return;
    }
    if (status.wait_hint != 0) {
      message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.wait_hint} * 1000);
    }
    Notify(message.c_str());
  }

  void AgentStarted(StatusHandle) override { Notify("READY=1\nSTATUS=protecting"); }

  // The line is one line already (control characters escaped), so it cannot add an
  // assignment of its own to the notification.
  void AgentStatus(StatusHandle, std::string_view line) override {
    const std::string message = "STATUS=" + std::string(line);
    Notify(message.c_str());
  }

 private:
  // Statuses before Dispatch has loaded the library (none in practice) are not sent.
  void Notify(const char* message) {
    decltype(&sd_notify) notify = nullptr;
    {
      std::lock_guard lock(mu_);
      notify = notify_;
    }
    if (notify != nullptr) static_cast<void>(notify(0, message));
  }

  const Context& console_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Set by Dispatch before the service main starts and kept until the manager goes, so
  // notify_ stays valid for every status the service main sends. Guarded by mu_.
  std::optional<platform::SharedLibrary> library_;
  decltype(&sd_notify) notify_ = nullptr;  // guarded by mu_
  ControlHandler handler_;                 // guarded by mu_
  bool main_done_ = false;                 // guarded by mu_
};

}  // namespace

std::unique_ptr<ServiceManager> PlatformManager(const Context& console) {
  return std::make_unique<SystemdManager>(console);
}

}  // namespace kesto::service
