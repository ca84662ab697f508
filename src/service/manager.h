#pragma once
// The platform's service manager: the Service Control Manager on Windows (advapi32), and
// systemd's notification protocol on Linux, where the terminate signal that systemd sends
// to stop a service plays the part of the system-shutdown control.

#include <memory>

#include "base/context.h"
#include "service/host.h"

namespace kesto::service {

// console ends on the process's interrupt or terminate signal; on Linux that is the
// shutdown control, on Windows the manager's own controls are used and console is unused.
std::unique_ptr<ServiceManager> PlatformManager(const Context& console);

}  // namespace kesto::service
