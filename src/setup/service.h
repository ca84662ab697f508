#pragma once
// How setup reaches the operating system's service manager and the removal authorisation
// script: each is one child process, described here and run by the platform's process
// runner under setup's context.
//
//   Windows: Windows PowerShell from its fixed path, -NoProfile -NonInteractive, with the
//            Set-Service/Start-Service command, the Get-Service probe, and
//            -ExecutionPolicy Bypass -File authorize-remove.ps1 -Permit <path>.
//   Linux:   systemctl from PATH: "enable --now kesto.service" and
//            "is-active --quiet kesto.service"; /bin/sh authorize-remove.sh -Permit <path>.

#include <string>
#include <string_view>

#include "platform/process.h"

namespace kesto::setup {

struct ServiceCommands {
  // Sets the service to start with the system and starts it; exit status 0 once it runs.
  // Standard output and standard error are collected together.
  platform::ProcessRequest start;
  // Exit status 0 when the service runs; its output is discarded.
  platform::ProcessRequest probe;
};

ServiceCommands PowerShellServiceCommands();
ServiceCommands SystemdServiceCommands();
// PowerShellServiceCommands on Windows, SystemdServiceCommands elsewhere.
ServiceCommands PlatformServiceCommands();

// The removal authorisation script's file name beside the executable: authorize-remove.ps1
// on Windows, authorize-remove.sh elsewhere.
std::string_view RemovalScriptName();

// The child that runs the removal authorisation script at script with "-Permit" and the
// (absolute) permit path, told the state directory in KESTO_DATA; its two output streams
// collected together.
platform::ProcessRequest PowerShellRemovalRequest(const std::string& script, const std::string& permit,
                                                  const std::string& data);
platform::ProcessRequest ShellRemovalRequest(const std::string& script, const std::string& permit,
                                             const std::string& data);
platform::ProcessRequest PlatformRemovalRequest(const std::string& script, const std::string& permit,
                                                const std::string& data);

}  // namespace kesto::setup
