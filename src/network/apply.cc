/*
 * Applies the block policy to Windows Firewall by generating a PowerShell script and running it
 * through powershell.exe. Each run tags its rules with a new random group name, and the script
 * adds the new group before it removes older ones, so blocking does not lapse during the swap. A
 * failed run returns an error carrying a bounded excerpt of the output.
 */
#include "network/apply.h"

#include <filesystem>
#include <vector>

#include "network/process.h"
#include "network/utf8.h"
#include "secure/files.h"

namespace kesto::network {

// The group goes between single quotes unescaped, so it must hold no quote. It must also start
// with "Kesto ", since the closing cleanup of a later run finds old rules by that prefix.
std::string ApplyScript(const Policy& policy, std::string_view group) {
  std::string script;
  script += "$ErrorActionPreference='Stop'\n";
  script +=
      "if (Get-NetFirewallProfile | Where-Object { -not $_.Enabled }) { throw 'Enable Windows Firewall profiles "
      "before applying Kesto rules' }\n";
  script += "$newGroup='";
  script += group;
  script += "'\n";
  script += "try {\n";
  for (const Prefix& network : policy.networks()) {
    const std::string text = network.ToString();
    // Each network gives two rules, so three networks give six.
    for (const std::string_view direction : {"Inbound", "Outbound"}) {
      script += "New-NetFirewallRule -DisplayName 'Kesto blocked address' -Group $newGroup -Direction ";
      script += direction;
      script += " -Action Block -Enabled True -Profile Any -RemoteAddress '";
      script += text;
      script += "' | Out-Null\n";
    }
  }
  // Rules made before the failure share the new group, so they are removed by that name before the
  // error is thrown on.
  script +=
      "} catch { Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object Group -eq $newGroup | "
      "Remove-NetFirewallRule; throw }\n";
  script +=
      "Get-NetFirewallRule | Where-Object { $_.Group -like 'Kesto *' -and $_.Group -ne $newGroup } | "
      "Remove-NetFirewallRule\n";
  return script;
}

std::string PowerShellPath() {
  std::optional<std::string> root = GetEnvironment("SystemRoot");
  if (!root || root->empty()) root = "C:\\Windows";
  // Through char8_t, so that the text is taken and given back as UTF-8 on every platform.
  const std::filesystem::path path = std::filesystem::path(std::u8string(root->begin(), root->end())) / "System32" /
                                     "WindowsPowerShell" / "v1.0" / "powershell.exe";
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// An invalid byte counts as one character, so the loop always advances. Two characters of "aéb"
// are three bytes.
std::string_view FirstCharacters(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : ValidUtf8SequenceLength(text, i);
    i += length == 0 ? 1 : length;
  }
  return text.substr(0, i);
}

Error Apply(const Context& ctx, const Policy& policy, const ApplyOptions& options) {
  auto [bounded, scope] = ctx.WithTimeout(options.deadline);
  const std::string group = "Kesto " + secure::Random();
  const std::string script = ApplyScript(policy, group);
  std::string output;
  // Every character may take up to four bytes.
  const Error ran = RunProcess(bounded, PowerShellPath(), {"-NoProfile", "-NonInteractive", "-Command", "-"}, script,
                               kApplyOutputCharacters * 4, &output);
  if (ran.ok()) return Error();
  std::string text = "Windows Firewall failed: ";
  text += ran.text();
  text += ": ";
  text += FirstCharacters(output, kApplyOutputCharacters);
  return Error::WrapText(std::move(text), ran);
}

}  // namespace kesto::network
