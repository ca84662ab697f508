// The Service Control Manager as the service manager, through the three advapi32
// procedures, loaded by name when the host starts.

#include <windows.h>

#include <mutex>

#include "platform/windows/wide.h"
#include "service/manager.h"

namespace kesto::service {
namespace {

using StartDispatcherFn = BOOL(WINAPI*)(const SERVICE_TABLE_ENTRYW*);
using RegisterHandlerFn = SERVICE_STATUS_HANDLE(WINAPI*)(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID);
using SetStatusFn = BOOL(WINAPI*)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS);

class ScmManager;

// The service main that the dispatcher calls takes no context, so the one manager whose
// dispatch is in progress is found here. A process runs one service; Dispatch sets it
// before the dispatcher starts and clears it when the dispatcher has returned.
ScmManager* g_dispatching = nullptr;

class ScmManager final : public ServiceManager {
 public:
  Error Dispatch(std::string_view name, ServiceMain main) override {
    if (Error err = Load(); !err.ok()) return err;
    auto wide = platform::windows::WidePath(name, "service name");
    if (!wide.ok()) return wide.error();
    name_ = std::move(*wide);
    main_ = std::move(main);
    SERVICE_TABLE_ENTRYW table[2] = {{name_.data(), &ScmManager::ServiceMainEntry}, {nullptr, nullptr}};
    g_dispatching = this;
    const BOOL started = start_dispatcher_(table);
    const DWORD code = GetLastError();
    g_dispatching = nullptr;
    if (!started) return Error::System(static_cast<int>(code), "StartServiceCtrlDispatcherW", "");
    return Error();
  }

  Result<StatusHandle> RegisterHandler(std::string_view, ControlHandler handler) override {
    handler_ = std::move(handler);
    SERVICE_STATUS_HANDLE handle = register_handler_(name_.c_str(), &ScmManager::HandlerEntry, nullptr);
    if (handle == nullptr) return Error::System(static_cast<int>(GetLastError()), "", "");
    return reinterpret_cast<StatusHandle>(handle);
  }

  void SetStatus(StatusHandle handle, const ServiceStatus& status) override {
    SERVICE_STATUS record{status.service_type,
                          status.current_state,
                          status.controls_accepted,
                          status.win32_exit_code,
                          status.service_specific_exit_code,
                          status.check_point,
                          status.wait_hint};
    static_cast<void>(set_status_(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record));
  }

 private:
  Error Load() {
    HMODULE advapi = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (advapi == nullptr) return Error::System(static_cast<int>(GetLastError()), "load", "advapi32.dll");
    start_dispatcher_ = reinterpret_cast<StartDispatcherFn>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "StartServiceCtrlDispatcherW")));
    register_handler_ = reinterpret_cast<RegisterHandlerFn>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "RegisterServiceCtrlHandlerExW")));
    set_status_ =
        reinterpret_cast<SetStatusFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "SetServiceStatus")));
    if (start_dispatcher_ == nullptr || register_handler_ == nullptr || set_status_ == nullptr) {
      return Error::System(static_cast<int>(GetLastError()), "load", "advapi32.dll service procedures");
    }
    return Error();
  }

  static VOID WINAPI ServiceMainEntry(DWORD, LPWSTR*) {
    if (g_dispatching != nullptr) g_dispatching->main_();
  }

  // Called by the manager on the dispatcher's thread.
  static DWORD WINAPI HandlerEntry(DWORD control, DWORD, LPVOID, LPVOID) {
    if (g_dispatching == nullptr || !g_dispatching->handler_) return ERROR_CALL_NOT_IMPLEMENTED;
    return g_dispatching->handler_(control);
  }

  StartDispatcherFn start_dispatcher_ = nullptr;
  RegisterHandlerFn register_handler_ = nullptr;
  SetStatusFn set_status_ = nullptr;
  std::wstring name_;
  ServiceMain main_;
  ControlHandler handler_;  // set by the service main before any control can arrive
};

}  // namespace

std::unique_ptr<ServiceManager> PlatformManager(const Context&) { return std::make_unique<ScmManager>(); }

}  // namespace kesto::service
