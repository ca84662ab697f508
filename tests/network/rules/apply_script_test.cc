// The Windows Firewall script and the output cut of the native rules, on every platform.

#include <gtest/gtest.h>

#include <string>

#include "network/make_policy.h"
#include "network/rules/apply.h"

namespace kesto::network {
namespace {

// Pins the generated firewall script byte for byte and checks how output is cut by characters
// rather than bytes. ApplyScript is a function of a policy and a group name, so a fixed group
// makes the whole text predictable and nothing has to be run. The expected text also fixes the
// order that matters: new rules are created first, a failure removes the new group and rethrows,
// and older groups go only after the try block has succeeded.
TEST(ApplyScript, ExactLines) {
  const auto policy = testing::MakePolicy({}, {"10.1.2.3/8", "2001:DB8::/32", "10.0.0.0/8"});
  const std::string expected =
      "$ErrorActionPreference='Stop'\n"
      "if (Get-NetFirewallProfile | Where-Object { -not $_.Enabled }) { throw 'Enable Windows Firewall "
      "profiles "
      "before applying Kesto rules' }\n"
      "$newGroup='Kesto g'\n"
      "try {\n"
      "New-NetFirewallRule -DisplayName 'Kesto blocked address' -Group $newGroup -Direction Inbound -Action "
      "Block "
      "-Enabled True -Profile Any -RemoteAddress '10.0.0.0/8' | Out-Null\n"
      "New-NetFirewallRule -DisplayName 'Kesto blocked address' -Group $newGroup -Direction Outbound -Action "
      "Block "
      "-Enabled True -Profile Any -RemoteAddress '10.0.0.0/8' | Out-Null\n"
      "New-NetFirewallRule -DisplayName 'Kesto blocked address' -Group $newGroup -Direction Inbound -Action "
      "Block "
      "-Enabled True -Profile Any -RemoteAddress '2001:db8::/32' | Out-Null\n"
      "New-NetFirewallRule -DisplayName 'Kesto blocked address' -Group $newGroup -Direction Outbound -Action "
      "Block "
      "-Enabled True -Profile Any -RemoteAddress '2001:db8::/32' | Out-Null\n"
      "New-NetFirewallRule -DisplayName 'Kesto blocked address' -Group $newGroup -Direction Inbound -Action "
      "Block "
      "-Enabled True -Profile Any -RemoteAddress '10.0.0.0/8' | Out-Null\n"
      "New-NetFirewallRule -DisplayName 'Kesto blocked address' -Group $newGroup -Direction Outbound -Action "
      "Block "
      "-Enabled True -Profile Any -RemoteAddress '10.0.0.0/8' | Out-Null\n"
      "} catch { Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object Group -eq $newGroup | "
      "Remove-NetFirewallRule; throw }\n"
      "Get-NetFirewallRule | Where-Object { $_.Group -like 'Kesto *' -and $_.Group -ne $newGroup } | "
      "Remove-NetFirewallRule\n";
  EXPECT_EQ(ApplyScript(*policy, "Kesto g"), expected);

  // Without networks: nothing is created, the older groups still go.
  const std::string empty = ApplyScript(*testing::MakePolicy({"only.domains.example"}), "Kesto g");
  EXPECT_EQ(empty.find("New-NetFirewallRule"), std::string::npos);
  // The try block stays with an empty body, so the catch follows it directly.
  EXPECT_NE(empty.find("try {\n} catch {"), std::string::npos);
}

TEST(FirstCharacters, CountsUtf8SequencesAndStrayBytesAsOneEach) {
  EXPECT_EQ(FirstCharacters("abc", 2), "ab");
  // Two characters here are four bytes; a cut by bytes would return only the first é.
  EXPECT_EQ(FirstCharacters("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(FirstCharacters("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  // 0xff can't begin a UTF-8 sequence, so it uses up the limit alone and é is dropped.
  EXPECT_EQ(FirstCharacters("\xff\xc3\xa9", 1), "\xff");
  EXPECT_EQ(FirstCharacters("\xc3", 5), "\xc3");  // a cut sequence is a stray byte
  EXPECT_EQ(FirstCharacters("", 5), "");
}

}  // namespace
}  // namespace kesto::network
