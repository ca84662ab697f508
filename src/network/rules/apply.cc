/*
 * Turns a policy's blocked networks into firewall rules and loads them by feeding a script to a
 * system tool on standard input. On Windows, Apply has PowerShell add rules under a new group name
 * and then drop the older groups. Elsewhere, ApplyNFT first works out which server and name
 * servers must stay reachable, reports them through options.note, and puts accept rules for them
 * ahead of the drops in the rendered nft script. Both paths end in RunScript, which sets the time
 * limit and words the failure.
 */
#include "network/rules/apply.h"

#include <algorithm>
#include <vector>

#include "base/hostport.h"
#include "base/utf8.h"
#include "network/policy/lookup.h"
#include "network/rules/render.h"
#include "platform/process.h"
#include "secure/files.h"

namespace kesto::network {

using platform::PowerShellPath;
using platform::RunProcess;

// Writes two rules per network, one for each direction, so three networks give six. The new group
// is complete before older ones are removed, so the blocks do not lapse in between. The group must
// start with "Kesto ", or a later run's cleanup would not find it, and must hold no single quote,
// since it is pasted into a quoted string.
std::string ApplyScript(const Policy& policy, std::string_view group) {
  std::string script;
  // Makes cmdlet errors terminating; without it a failed New-NetFirewallRule would not reach the
  // catch below.
  script += "$ErrorActionPreference='Stop'\n";
  script +=
      "if (Get-NetFirewallProfile | Where-Object { -not $_.Enabled }) { throw 'Enable Windows Firewall "
      "profiles "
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
  // Undoes a half-written group and throws again, so the cleanup of older groups below is not
  // reached and the previous rules stay in force.
  script +=
      "} catch { Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object Group -eq $newGroup | "
      "Remove-NetFirewallRule; throw }\n";
  script +=
      "Get-NetFirewallRule | Where-Object { $_.Group -like 'Kesto *' -and $_.Group -ne $newGroup } | "
      "Remove-NetFirewallRule\n";
  return script;
}

// Counts characters but returns whole bytes, so a sequence is not cut in the middle: for "aéb" and
// a count of 2, i goes from 0 to 1 to 3. A length of 0 from SequenceLength is taken as one byte,
// which keeps the loop moving. A shorter text comes back whole.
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
                const std::vector<std::string>& args, const std::string& script,
                std::chrono::nanoseconds deadline, std::string_view install = {}) {
  auto [bounded, scope] = ctx.WithTimeout(deadline);
  std::string output;
  // Every character may take up to four bytes.
  const Error ran = RunProcess(bounded, program, args, script, kApplyOutputCharacters * 4, &output);
  if (ran.ok()) return Error();
  if (!install.empty() && ran.IsNotFound()) {
    return Error::Wrap(
        std::string(what) + " failed: " + program + " is missing (install " + std::string(install) + ")",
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
  // The random suffix tells this run's rules from those of earlier runs; with a fixed name the
  // rollback would delete the old rules too, and the cleanup would spare them.
  auto suffix = secure::Random();
  if (!suffix.ok()) return suffix.error();
  const std::string group = "Kesto " + *suffix;
  return RunScript(ctx, "Windows Firewall", PowerShellPath(),
                   {"-NoProfile", "-NonInteractive", "-Command", "-"}, ApplyScript(policy, group),
                   options.deadline);
}

namespace {

// Upper limit for looking up the server; a shorter options.deadline wins, so 4 s stays 4 s and 30
// s becomes 10 s.
constexpr std::chrono::seconds kLookupDeadline{10};

void AddOnce(std::vector<Addr>& list, Addr addr) {
  // nft takes no zone; the address alone is what the packets carry.
  if (!addr.zone().empty()) addr = Addr::From16(addr.bytes16());
  addr = addr.Unmap();
  if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(std::move(addr));
}

// Joins the addresses of one family; an empty result tells the callers that the family has none.
std::string JoinAddrs(const std::vector<Addr>& list, bool v4, std::string_view separator) {
  std::string out;
  for (const Addr& addr : list) {
    if (addr.is4() != v4) continue;
    if (!out.empty()) out += separator;
    out += addr.ToString();
  }
  return out;
}

// The accept rules of one chain: match is "saddr"/"daddr", port_match "sport"/"dport".
std::string AcceptRules(const Exemptions& exemptions, std::string_view match, std::string_view port_match) {
  std::string out;
  // One rule: "  <family> <match> { <addresses> } <protocol> <port_match> <port> accept".
  const auto rule = [&out, match, port_match](std::string_view family, const std::string& addresses,
                                              std::string_view protocol, std::string_view port) {
    for (const std::string_view piece :
         {std::string_view("  "), family, std::string_view(" "), match, std::string_view(" { "),
          std::string_view(addresses), std::string_view(" } "), protocol, std::string_view(" "), port_match,
          std::string_view(" "), port, std::string_view(" accept\n")}) {
      out += piece;
    }
  };
  const std::string server_port = std::to_string(exemptions.server_port);
  for (const bool v4 : {true, false}) {
    const std::string_view family = v4 ? "ip" : "ip6";
    // nft rejects an empty set, so a family without addresses gets no rule at all.
    if (const std::string server = JoinAddrs(exemptions.server, v4, ", "); !server.empty()) {
      rule(family, server, "tcp", server_port);
    }
    if (const std::string dns = JoinAddrs(exemptions.name_servers, v4, ", "); !dns.empty()) {
      rule(family, dns, "meta l4proto { tcp, udp } th", "53");
    }
  }
  return out;
}

// Leaves the script as it is when the line is not found, so the lines passed in must match
// RenderNFT's output byte for byte, leading space and newline included.
void InsertAfter(std::string& script, std::string_view line, const std::string& rules) {
  const size_t at = script.find(line);
  if (at != std::string::npos) script.insert(at + line.size(), rules);
}

}  // namespace

std::vector<Addr> NameServers(std::string_view resolv_conf) {
  std::vector<Addr> out;
  while (!resolv_conf.empty()) {
    const size_t end = resolv_conf.find('\n');
    std::string_view line = resolv_conf.substr(0, end);
    resolv_conf = end == std::string_view::npos ? std::string_view() : resolv_conf.substr(end + 1);
    static constexpr std::string_view kBlanks = " \t\r";
    // Takes the next word off the front of line, so the order of the calls matters: the first
    // yields the keyword, the second the address. At the end of the line min turns npos into the
    // size and the word is empty.
    const auto word = [&line] {
      const size_t start = std::min(line.find_first_not_of(kBlanks), line.size());
      line.remove_prefix(start);
      const size_t stop = std::min(line.find_first_of(kBlanks), line.size());
      const std::string_view found = line.substr(0, stop);
      line.remove_prefix(stop);
      return found;
    };
    if (word() != "nameserver") continue;
    Addr addr;
    if (Addr::TryParse(word(), &addr)) AddOnce(out, std::move(addr));
  }
  return out;
}

// Fails only on a malformed server origin. A failed lookup or an unreadable resolver file still
// gives a result, with fewer addresses in it, so the blocks can be loaded without them.
Result<Exemptions> ResolveExemptions(const Context& ctx, const ApplyOptions& options) {
  Exemptions out;
  if (!options.server.empty()) {
    // The client speaks plain HTTP to a loopback server only, HTTPS to every other.
    std::string_view rest = options.server;
    uint16_t default_port = 443;
    if (rest.starts_with("https://")) {
      rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
      rest.remove_prefix(7);
      default_port = 80;
    } else {
      return Error::Message("management server must be an http:// or https:// origin");
    }
    // Drops a single slash: "host/" passes, while "host//" still holds one and is refused below.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty() || rest.find('/') != std::string_view::npos) {
      return Error::Message("management server must be an origin without a path");
    }
    out.server_port = default_port;
    // A port is there when the text ends in ":digits" outside brackets.
    const size_t colon = rest.rfind(':');
    const size_t bracket = rest.rfind(']');
    // Comparing positions tells a port from the colons of an IPv6 literal: in [::1] the last colon
    // is at 2 and the bracket at 4, in [::1]:8443 the colon is at 5.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      Result<HostPort> split = SplitHostPort(rest);
      const std::optional<uint16_t> port = split.ok() ? ParsePort(split->port) : std::nullopt;
      if (!port || *port == 0) return Error::Message("management server origin has no valid port");
      out.server_host = split->host;
      out.server_port = *port;
    } else {
      out.server_host = rest;
      if (out.server_host.starts_with('[') && out.server_host.ends_with(']')) {
        out.server_host = out.server_host.substr(1, out.server_host.size() - 2);
      }
    }
    Addr literal;
    if (Addr::TryParse(out.server_host, &literal)) {
      AddOnce(out.server, std::move(literal));
    } else {
      // The resolver's own retries can take longer than the rules are worth waiting for.
      auto [bounded, scope] =
          ctx.WithTimeout(std::min<std::chrono::nanoseconds>(options.deadline, kLookupDeadline));
      // On failure the server list stays empty, so AcceptRules writes no server rule, and the
      // error text is kept for ExemptionLine to show.
      if (Result<std::vector<Addr>> found = LookupHost(bounded, out.server_host); found.ok()) {
        for (Addr& addr : *found) AddOnce(out.server, std::move(addr));
      } else {
        out.server_error = found.error().text();
      }
    }
  }
  for (const std::string& file : options.resolver_files) {
    // A missing or unreadable list only means no name servers from it.
    Result<std::string> text = secure::ReadBounded(file);
    if (!text.ok()) continue;
    // NameServers drops repeats within one file, AddOnce here those across files.
    for (Addr& addr : NameServers(*text)) AddOnce(out.name_servers, std::move(addr));
  }
  return out;
}

std::string ExemptionLine(const Exemptions& exemptions) {
  const auto all = [](const std::vector<Addr>& list) {
    std::string out = JoinAddrs(list, true, ", ");
    const std::string v6 = JoinAddrs(list, false, ", ");
    if (!out.empty() && !v6.empty()) out += ", ";
    return out + v6;
  };
  std::string what;
  if (!exemptions.server_host.empty()) {
    what += "TCP port " + std::to_string(exemptions.server_port) + " of the management server " +
            exemptions.server_host;
    what += exemptions.server.empty() ? " (not resolved: " + exemptions.server_error + ")"
                                      : " (" + all(exemptions.server) + ")";
  }
  if (!exemptions.name_servers.empty()) {
    if (!what.empty()) what += " and ";
    what += "DNS of the name servers " + all(exemptions.name_servers);
  }
  if (what.empty()) return "nftables: no management server or name server to accept before the drops";
  return "nftables: accepting " + what + " before the drops";
}

std::string NftScript(const Policy& policy, const Exemptions& exemptions) {
  std::string script = RenderNFT(policy);
  constexpr std::string_view kDestroy = "destroy table inet kesto\n";
  const size_t at = script.find(kDestroy);
  if (at != std::string::npos) {
    // Adding a table that exists changes nothing, so the delete finds one on the first load as
    // well as on later ones.
    script.replace(at, kDestroy.size(), "add table inet kesto\ndelete table inet kesto\n");
  }
  // Incoming packets are the replies, so the peer's address and port are the source here and the
  // destination in the output chain. The rules go right behind the chain's header because the
  // first verdict ends the chain.
  InsertAfter(script, " chain input { type filter hook input priority -10; policy accept;\n",
              AcceptRules(exemptions, "saddr", "sport"));
  InsertAfter(script, " chain output { type filter hook output priority -10; policy accept;\n",
              AcceptRules(exemptions, "daddr", "dport"));
  return script;
}

// The note goes out before nft runs, so it is seen even when loading fails. nft applies the file
// as one transaction: if it is refused, the table loaded before remains. The lookup and the script
// each have their own time limit, so the two can add up.
Error ApplyNFT(const Context& ctx, const Policy& policy, const ApplyOptions& options) {
  Result<Exemptions> exemptions = ResolveExemptions(ctx, options);
  if (!exemptions.ok()) return Error::Wrap("nftables failed", exemptions.error());
  if (options.note) options.note(ExemptionLine(*exemptions));
  return RunScript(ctx, "nftables", options.nft, {"-f", "-"}, NftScript(policy, *exemptions),
                   options.deadline, "the nftables package");
}

// The Windows path reads only the deadline from options; the server, the resolver files and the
// note serve nftables.
Error ApplyNative(const Context& ctx, const Policy& policy, const ApplyOptions& options) {
#if defined(_WIN32)
  return Apply(ctx, policy, options);
#else
  return ApplyNFT(ctx, policy, options);
#endif
}

}  // namespace kesto::network
