// Apply runs a stand-in powershell.exe (a shell script) placed under a temporary
// SystemRoot, which records its arguments and standard input and behaves as each test
// tells it.

#include "network/rules/apply.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "network/proxy_harness.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kesto::network {
namespace {

using namespace std::chrono_literals;
using kesto::testing::ReadFile;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : system_root_("SystemRoot", root_.path().string()) {}

  std::filesystem::path Dir() const { return root_.path() / "System32" / "WindowsPowerShell" / "v1.0"; }

  // Installs the stand-in: it records its arguments and standard input, then runs tail.
  void InstallPowerShell(const std::string& tail) {
    const std::string path = root_.WriteFile("System32/WindowsPowerShell/v1.0/powershell.exe",
                                             "#!/bin/sh\n"
                                             "dir=$(dirname \"$0\")\n"
                                             "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
                                             "cat > \"$dir/stdin\"\n" +
                                                 tail + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  std::string Recorded(const std::string& name) const { return ReadFile(Dir() / name); }

  // Must be declared before system_root_, whose initializer uses its path; members are constructed
  // in declaration order.
  TempDir root_;
  ScopedEnv system_root_;
};

// The group name of a recorded script.
std::string GroupOf(const std::string& script) {
  // The group differs from run to run, so it is taken from the script itself; an empty result
  // means that no line had a name of 64 lowercase hex digits.
  std::smatch match;
  static const std::regex kGroup("\\$newGroup='(Kesto [0-9a-f]{64})'\n");
  if (!std::regex_search(script, match, kGroup)) return "";
  return match[1];
}

TEST(PowerShellPath, SystemRootOrTheWindowsDefault) {
  const std::string tail = "System32/WindowsPowerShell/v1.0/powershell.exe";
  {
    ScopedEnv unset("SystemRoot", std::nullopt);
    EXPECT_EQ(platform::PowerShellPath(), "C:\\Windows/" + tail);
  }
  {
    // A variable that is set but empty counts as unset; otherwise the path would begin at the root
    // directory.
    ScopedEnv empty("SystemRoot", "");
    EXPECT_EQ(platform::PowerShellPath(), "C:\\Windows/" + tail);
  }
  {
    ScopedEnv set("SystemRoot", "/srv/windows");
    EXPECT_EQ(platform::PowerShellPath(), "/srv/windows/" + tail);
  }
}

TEST_F(ApplyTest, FeedsTheScriptOnStandardInputWithTheFixedArguments) {
  InstallPowerShell("exit 0");
  const auto policy = testing::MakePolicy({}, {"192.168.0.0/16", "192.168.0.0/16"});
  ASSERT_TRUE(Apply(Context(), *policy).ok());
  // The final "-" after -Command makes PowerShell read its commands from standard input, so the
  // script's size isn't bound by the limit on a command line.
  EXPECT_EQ(Recorded("args"), "-NoProfile\n-NonInteractive\n-Command\n-\n");
  const std::string first = Recorded("stdin");
  const std::string group = GroupOf(first);
  ASSERT_FALSE(group.empty()) << first;
  // The expected text can only be rebuilt once the group is known from the recording.
  EXPECT_EQ(first, ApplyScript(*policy, group));

  // Every run has a group of its own.
  ASSERT_TRUE(Apply(Context(), *policy).ok());
  const std::string second_group = GroupOf(Recorded("stdin"));
  EXPECT_FALSE(second_group.empty());
  EXPECT_NE(second_group, group);
}

TEST_F(ApplyTest, LargePoliciesGoWholeThroughStandardInputWhileOutputFlows) {
  // A megabyte of output before the stand-in reads anything: neither side may wait for
  // the other.
  const std::string path = root_.WriteFile("System32/WindowsPowerShell/v1.0/powershell.exe",
                                           "#!/bin/sh\n"
                                           "head -c 1000000 /dev/zero\n"
                                           "cat > \"$(dirname \"$0\")/stdin\"\n");
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  std::vector<std::string> networks;
  for (int i = 0; i < 100000; ++i) {
    networks.push_back("10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24");
  }
  const auto policy = testing::MakePolicy({}, networks);
  ASSERT_TRUE(Apply(Context(), *policy).ok());
  const std::string script = Recorded("stdin");
  EXPECT_EQ(script, ApplyScript(*policy, GroupOf(script)));
}

TEST_F(ApplyTest, FailureKeepsTheFirst2048CharactersOfOutput) {
  struct Case {
    std::string name;
    std::string tail;
    std::string kept;
  };
  std::string e2048;
  for (int i = 0; i < 2048; ++i) e2048 += "\xc3\xa9";
  // The first case prints 3000 two-byte characters and keeps 2048 of them, 4096 bytes. In the
  // second, ab, the stray byte and cd make 5 characters, leaving room for 2043 x. The literal is
  // split after \xff because the hex escape would otherwise take in the c and d.
  const std::vector<Case> cases = {
      {"two-byte characters on standard error", "yes 'é' | head -n 3000 | tr -d '\\n' >&2; exit 3", e2048},
      {"a stray byte counts as one character",
       "printf 'ab\\377cd'; head -c 3000 /dev/zero | tr '\\000' x; exit 3",
       "ab\xff"
       "cd" +
           std::string(2043, 'x')},
      {"short output whole, both streams together", "echo out; echo err >&2; exit 3", "out\nerr\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallPowerShell(c.tail);
    // Even a policy without networks runs PowerShell, since older groups must still be removed.
    const Error error = Apply(Context(), *testing::MakePolicy());
    EXPECT_EQ(error.text(), "Windows Firewall failed: exit status 3: " + c.kept);
    EXPECT_TRUE(error.Is(platform::ErrProcessFailed()));
  }
}

TEST_F(ApplyTest, MissingPowerShellFailsWithTheStartError) {
  const Error error = Apply(Context(), *testing::MakePolicy());
  // The text ends in a colon and a space because the process output comes last, and here there is
  // none.
  EXPECT_EQ(error.text(), "Windows Firewall failed: start " + (Dir() / "powershell.exe").string() +
                              ": no such file or directory: ");
}

TEST_F(ApplyTest, DeadlineKillsPowerShellAndWhatItStarted) {
  // The background sleep inherits the script's output, and wait keeps the shell alive until the
  // deadline. Killing the shell alone would leave the sleep running.
  InstallPowerShell("echo started\nsleep 30 &\necho $! > \"$dir/sleeper\"\nwait");
  ApplyOptions options;
  options.deadline = 300ms;
  const Error error = Apply(Context(), *testing::MakePolicy(), options);
  EXPECT_TRUE(error.Is(Context::DeadlineExceeded())) << error.text();
  EXPECT_EQ(error.text(), "Windows Firewall failed: context deadline exceeded: started\n");
  // The script's own child went with it (dead, if perhaps not yet reaped by its new
  // parent).
  const std::string sleeper = Recorded("sleeper");
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // The third word of this file is the process state, with Z for a zombie. When the process has
    // been reaped the file can't be opened, so the extraction fails and that counts as gone too.
    // The loop allows about two seconds, 200 tries of 10 ms.
    std::ifstream stat("/proc/" + sleeper.substr(0, sleeper.find('\n')) + "/stat");
    std::string pid, name, state;
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ApplyTest, CancellationKillsPowerShell) {
  // With exec the sleep takes over the shell's own process, so there is no child here, unlike in
  // the deadline test.
  InstallPowerShell("touch \"$dir/started\"\nexec sleep 30");
  auto [ctx, cancel_scope] = Context().WithCancel();
  CancelScope& cancel = cancel_scope;  // clang 14 cannot capture a structured binding
  // Apply blocks this thread, so another one must cancel. It waits for the marker file so that the
  // cancellation meets a running process, not one yet to start.
  std::thread canceller([&, this] {
    while (!std::filesystem::exists(Dir() / "started")) std::this_thread::sleep_for(5ms);
    cancel();
  });
  const Error error = Apply(ctx, *testing::MakePolicy());
  canceller.join();
  EXPECT_TRUE(error.Is(Context::Canceled())) << error.text();
  EXPECT_EQ(error.text(), "Windows Firewall failed: context canceled: ");
}

}  // namespace
}  // namespace kesto::network
