#include "network/rules/apply.h"

#include <filesystem>
#include <vector>

#include "base/utf8.h"
#include "network/rules/render.h"
#include "platform/process.h"
#include "secure/files.h"

namespace kesto::network {

using platform::PowerShellPath;
using platform::RunProcess;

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
    for (const std::string_view direction : {"Inbound", "Outbound"}) {
      script += "New-NetFirewallRule -DisplayName 'Kesto blocked address' -Group $newGroup -Direction ";
      script += direction;
      script += " -Action Block -Enabled True -Profile Any -RemoteAddress '";
      script += text;
      script += "' | Out-Null\n";
    }
  }
  script +=
      "} catch { Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object Group -eq $newGroup | "
      "Remove-NetFirewallRule; throw }\n";
  script +=
      "Get-NetFirewallRule | Where-Object { $_.Group -like 'Kesto *' -and $_.Group -ne $newGroup } | "
      "Remove-NetFirewallRule\n";
  return script;
}

std::string_view FirstCharacters(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : utf8::SequenceLength(text, i);
    i += length == 0 ? 1 : length;
  }
  return text.substr(0, i);
}

namespace {

// Runs program with the script on standard input; a failure reads "<what> failed: <process
// error>: <first characters of the output>" and still wraps the process error. With
// install set, a program that is not there says what to install.
Error RunScript(const Context& ctx, std::string_view what, const std::string& program,
                const std::vector<std::string>& args, const std::string& script, std::chrono::nanoseconds deadline,
                std::string_view install = {}) {
  auto [bounded, scope] = ctx.WithTimeout(deadline);
  std::string output;
  // Every character may take up to four bytes.
  const Error ran = RunProcess(bounded, program, args, script, kApplyOutputCharacters * 4, &output);
  if (ran.ok()) return Error();
  if (!install.empty() && ran.IsNotFound()) {
    return Error::Wrap(std::string(what) + " failed: " + program + " is missing (install " + std::string(install) + ")",
                       ran);
  }
  std::string text(what);
  text += " failed: ";
  text += ran.text();
  text += ": ";
  text += FirstCharacters(output, kApplyOutputCharacters);
  return Error::WrapText(std::move(text), ran);
}

}  // namespace

Error Apply(const Context& ctx, const Policy& policy, const ApplyOptions& options) {
  auto suffix = secure::Random();
  if (!suffix.ok()) return suffix.error();
  const std::string group = "Kesto " + *suffix;
  return RunScript(ctx, "Windows Firewall", PowerShellPath(), {"-NoProfile", "-NonInteractive", "-Command", "-"},
                   ApplyScript(policy, group), options.deadline);
}

std::string NftScript(const Policy& policy) {
  std::string script = RenderNFT(policy);
  constexpr std::string_view kDestroy = "destroy table inet kesto\n";
  const size_t at = script.find(kDestroy);
  if (at != std::string::npos) {
    script.replace(at, kDestroy.size(), "add table inet kesto\ndelete table inet kesto\n");
  }
  return script;
}

Error ApplyNFT(const Context& ctx, const Policy& policy, const ApplyOptions& options) {
  return RunScript(ctx, "nftables", options.nft, {"-f", "-"}, NftScript(policy), options.deadline,
                   "the nftables package");
}

Error ApplyNative(const Context& ctx, const Policy& policy, const ApplyOptions& options) {
#if defined(_WIN32)
  return Apply(ctx, policy, options);
#else
  return ApplyNFT(ctx, policy, options);
#endif
}

}  // namespace kesto::network
