// The dialogs and the service commands as Windows runs them: a stand-in powershell.exe at
// the fixed system path under a temporary SystemRoot, started by the Windows process
// runner, which records what it was given and answers as the test says.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"
#include "setup/dialogs.h"
#include "setup/service.h"
#include "support/scoped_env.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace kesto::setup {
namespace {

using testing::ScopedEnv;
using testing::StandIn;
using testing::StandInReply;
using testing::TempDir;

constexpr const char* kPowerShell = "System32/WindowsPowerShell/v1.0/powershell.exe";

class WindowsPowerShell : public ::testing::Test {
 protected:
  WindowsPowerShell() : system_root_("SystemRoot", root_.path().string()) {}

  // Must stay declared before system_root_, whose initializer reads root_.path(): members are
  // built in declaration order.
  TempDir root_;
  ScopedEnv system_root_;
};

TEST_F(WindowsPowerShell, FileDialogGetsItsScriptAndPromptAndAnswersWithThePath) {
  const std::string chosen = "C:\\Users\\\xD0\x90\xD0\xB4\xD0\xBC\xD0\xB8\xD0\xBD\\org profile.kesto";
  // The reply ends in CR LF but the expected answer is the bare path, so Show has to strip the
  // line end.
  const StandIn powershell(root_, kPowerShell, StandInReply{chosen + "\r\n", "", 0, ""});
  const std::string prompt =
      "\xD0\x92\xD1\x8B\xD0\xB1\xD0\xB5\xD1\x80\xD0\xB8\xD1\x82\xD0\xB5 (.kesto)\r\nline two";
  auto answer = PowerShellDialogs()->Show("file", prompt);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, chosen);
  EXPECT_EQ(powershell.Args(), (std::vector<std::string>{"-NoProfile", "-STA", "-EncodedCommand",
                                                         EncodeCommand(DialogScript("file"))}));
  // The prompt travels on standard input, byte for byte with its own CR LF inside; the arguments
  // carry only the encoded script.
  EXPECT_EQ(powershell.Input(), prompt);
}

TEST_F(WindowsPowerShell, EveryFailedDialogIsTheDialogError) {
  struct Case {
    const char* name;
    int exit_code;  // -1: no powershell.exe at all
  };
  for (const Case& c : {Case{"cancelled", 2}, Case{"failed", 1}, Case{"missing", -1}}) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case hides the fixture's, so the missing case really finds no program.
    TempDir root;
    ScopedEnv system_root("SystemRoot", root.path().string());
    if (c.exit_code >= 0) StandIn(root, kPowerShell, StandInReply{"", "ignored", c.exit_code, ""});
    auto answer = PowerShellDialogs()->Show("info", "t");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), ErrDialog().text());
  }
}

TEST_F(WindowsPowerShell, ServiceStartAndProbeRunThroughPowerShell) {
  const StandIn powershell(root_, kPowerShell, StandInReply{"started\r\n", "", 0, ""});
  const ServiceCommands commands = PlatformServiceCommands();
  std::string output;
  Error err = platform::RunProcess(Context(), commands.start, &output);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(output, "started\r\n");
  EXPECT_EQ(powershell.Args(), commands.start.args);
  EXPECT_EQ(powershell.Args().at(0), "-NoProfile");
  err = platform::RunProcess(Context(), commands.probe, &output);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(output, "") << "the probe's output is discarded";

  const StandIn stopped(root_, kPowerShell, StandInReply{"", "", 1, ""});
  EXPECT_EQ(platform::RunProcess(Context(), commands.probe, &output).text(), "exit status 1");
}

TEST_F(WindowsPowerShell, RemovalScriptGetsTheAbsolutePermitAndTheStateDirectory) {
  const StandIn powershell(root_, kPowerShell, StandInReply{"ok\r\n", "", 0, ""});
  const std::string script = root_.Join("Kesto\\authorize-remove.ps1");
  // The file name starts with a dash, but the joined path starts with the directory, so it cannot
  // be taken for a parameter name.
  const std::string permit = root_.Join("-permit.json");
  std::string output;
  const Error err =
      platform::RunProcess(Context(), PlatformRemovalRequest(script, permit, root_.Join("state")), &output);
  ASSERT_TRUE(err.ok()) << err.text();
  const std::vector<std::string> args = powershell.Args();
  // Guards the unsigned args.size() - 2 below, which would wrap around with fewer than two
  // arguments.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "-Permit");
  EXPECT_EQ(args.back(), permit);
  EXPECT_NE(std::find(args.begin(), args.end(), script), args.end());
  EXPECT_EQ(powershell.Variable("KESTO_DATA"), root_.Join("state"));
}

}  // namespace
}  // namespace kesto::setup
