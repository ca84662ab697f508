/*
 * Builds, without running them, the child process requests through which setup starts and probes
 * the service and asks for removal to be authorised. Each Platform function picks the PowerShell
 * or the Linux variant at compile time, while both variants are built everywhere. The caller runs
 * a request under its own context and takes the exit status as the answer, so every command here
 * has to turn failure into a non-zero status.
 */
#include "setup/service.h"

namespace kesto::setup {
namespace {

// Stop makes a failed start end the command before the wait. WaitForStatus throws if the service
// is not running after 15 seconds, which fails the child too.
constexpr std::string_view kStartCommand =
    "Set-Service Kesto -StartupType Automatic; Start-Service Kesto -ErrorAction Stop; "
    "(Get-Service Kesto).WaitForStatus('Running', [TimeSpan]::FromSeconds(15))";
// A service that is not installed fails through Stop, a stopped one through exit 1.
constexpr std::string_view kProbeCommand =
    "if ((Get-Service Kesto -ErrorAction Stop).Status -ne 'Running') { exit 1 }";
constexpr std::string_view kUnit = "kesto.service";

platform::ProcessRequest PowerShellCommand(std::string_view command, platform::Capture capture) {
  platform::ProcessRequest request;
  request.program = platform::PowerShellPath();
  request.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(command)};
  request.capture = capture;
  return request;
}

}  // namespace

ServiceCommands PowerShellServiceCommands() {
  return ServiceCommands{PowerShellCommand(kStartCommand, platform::Capture::kCombined),
                         PowerShellCommand(kProbeCommand, platform::Capture::kNothing)};
}

ServiceCommands SystemdServiceCommands() {
  // A missing systemctl leaves the program empty: starting it fails as "not found", and
  // the probe says "not running".
  const std::string systemctl = platform::FindOnPath("systemctl").value_or("systemctl");
  ServiceCommands commands;
  commands.start.program = systemctl;
  // With --now one call both enables the unit for boot and starts it, the two steps Windows takes
  // separately.
  commands.start.args = {"enable", "--now", std::string(kUnit)};
  commands.start.capture = platform::Capture::kCombined;
  commands.probe.program = systemctl;
  commands.probe.args = {"is-active", "--quiet", std::string(kUnit)};
  commands.probe.capture = platform::Capture::kNothing;
  return commands;
}

ServiceCommands PlatformServiceCommands() {
#ifdef _WIN32
  return PowerShellServiceCommands();
#else
  return SystemdServiceCommands();
#endif
}

std::string_view RemovalScriptName() {
#ifdef _WIN32
  return "authorize-remove.ps1";
#else
  return "authorize-remove.sh";
#endif
}

platform::ProcessRequest PowerShellRemovalRequest(const std::string& script, const std::string& permit,
                                                  const std::string& data) {
  platform::ProcessRequest request;
  request.program = platform::PowerShellPath();
  // -File has to be the last of PowerShell's own options: what follows the script's path goes to
  // the script, so -Permit is its parameter.
  request.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script, "-Permit",
                  permit};
  request.environment = {{"KESTO_DATA", data}};
  return request;
}

platform::ProcessRequest ShellRemovalRequest(const std::string& script, const std::string& permit,
                                             const std::string& data) {
  platform::ProcessRequest request;
  request.program = "/bin/sh";
  // The shell reads the script as a file, so the script needs no execute permission.
  request.args = {script, "-Permit", permit};
  request.environment = {{"KESTO_DATA", data}};
  return request;
}

platform::ProcessRequest PlatformRemovalRequest(const std::string& script, const std::string& permit,
                                                const std::string& data) {
#ifdef _WIN32
  return PowerShellRemovalRequest(script, permit, data);
#else
  return ShellRemovalRequest(script, permit, data);
#endif
}

}  // namespace kesto::setup
