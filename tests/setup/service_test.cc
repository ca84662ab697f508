// The children that reach the service manager and the removal script: their exact
// command lines on each platform, and the real systemctl where the machine has it.

#include "setup/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kesto::setup {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(ServiceCommands, PowerShellFromItsFixedPath) {
  ScopedEnv root("SystemRoot", "/windows");
  const ServiceCommands commands = PowerShellServiceCommands();
  const std::string powershell = "/windows/System32/WindowsPowerShell/v1.0/powershell.exe";
  EXPECT_EQ(commands.start.program, powershell);
  EXPECT_EQ(commands.start.args,
            (std::vector<std::string>{
                "-NoProfile", "-NonInteractive", "-Command",
                "Set-Service Kesto -StartupType Automatic; Start-Service Kesto -ErrorAction "
                "Stop; (Get-Service Kesto).WaitForStatus('Running', [TimeSpan]::FromSeconds(15))"}));
  EXPECT_EQ(commands.start.capture, platform::Capture::kCombined);
  EXPECT_EQ(commands.probe.program, powershell);
  EXPECT_EQ(commands.probe.args,
            (std::vector<std::string>{
                "-NoProfile", "-NonInteractive", "-Command",
                "if ((Get-Service Kesto -ErrorAction Stop).Status -ne 'Running') { exit 1 }"}));
  EXPECT_EQ(commands.probe.capture, platform::Capture::kNothing);

  const platform::ProcessRequest removal = PowerShellRemovalRequest(
      "C:\\Program Files\\Kesto\\authorize-remove.ps1", "C:\\p.json", "C:\\ProgramData\\Kesto");
  EXPECT_EQ(removal.program, powershell);
  EXPECT_EQ(removal.args, (std::vector<std::string>{
                              "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                              "C:\\Program Files\\Kesto\\authorize-remove.ps1", "-Permit", "C:\\p.json"}));
  EXPECT_EQ(removal.capture, platform::Capture::kCombined);
  EXPECT_EQ(removal.environment,
            (std::vector<std::pair<std::string, std::string>>{{"KESTO_DATA", "C:\\ProgramData\\Kesto"}}));
}

TEST(ServiceCommands, SystemctlFromAnAbsolutePathEntry) {
  TempDir bin;
  const std::string systemctl = bin.WriteFile("systemctl", "#!/bin/sh\n");
  ASSERT_EQ(chmod(systemctl.c_str(), 0755), 0);
  // An empty or relative PATH entry (the working directory) is never searched.
  ScopedEnv path("PATH", ":.:relative:" + bin.path().string());
  const ServiceCommands commands = SystemdServiceCommands();
  EXPECT_EQ(commands.start.program, systemctl);
  EXPECT_EQ(commands.start.args, (std::vector<std::string>{"enable", "--now", "kesto.service"}));
  EXPECT_EQ(commands.probe.args, (std::vector<std::string>{"is-active", "--quiet", "kesto.service"}));
  EXPECT_EQ(commands.probe.capture, platform::Capture::kNothing);

  const platform::ProcessRequest removal =
      ShellRemovalRequest("/usr/lib/kesto/authorize-remove.sh", "/p", "/d");
  EXPECT_EQ(removal.program, "/bin/sh");
  EXPECT_EQ(removal.args, (std::vector<std::string>{"/usr/lib/kesto/authorize-remove.sh", "-Permit", "/p"}));
}

// The real systemctl, where the machine has one: on a machine that does not run systemd
// (these build machines) or where no kesto unit runs, the probe says "not running".
TEST(ServiceCommands, RealSystemctlProbe) {
  const ServiceCommands commands = SystemdServiceCommands();
  if (commands.probe.program.find('/') == std::string::npos) GTEST_SKIP() << "no systemctl on PATH";
  std::string output;
  const Error probed = platform::RunProcess(Context(), commands.probe, &output);
  EXPECT_EQ(output, "") << "nothing is collected";
  if (std::filesystem::exists("/run/systemd/system"))
    GTEST_SKIP() << "systemd runs here; the answer depends on it";
  EXPECT_TRUE(probed.Is(platform::ErrProcessFailed())) << probed.text();
}

}  // namespace
}  // namespace kesto::setup
