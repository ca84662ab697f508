#pragma once
// Native deny rules for the policy's blocked networks. On Windows, Windows Firewall rules
// written by a Windows PowerShell script: one inbound and one outbound block rule per network in a freshly
// named group; the new group is rolled back if anything fails, and only after success are
// the older groups of the system removed. Needs administrator rights on Windows. On Linux,
// the nftables table inet kesto, replaced in one transaction by nft; needs CAP_NET_ADMIN.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "network/policy/addr.h"
#include "network/policy/policy.h"

namespace kesto::network {

struct ApplyOptions {
  // PowerShell (or nft) is killed when it runs longer than this.
  std::chrono::nanoseconds deadline = std::chrono::minutes(2);
  // The nft program that loads rules on Linux; a fixed system path, never a search.
  std::string nft = "/usr/sbin/nft";
  // The management server's origin ("https://host[:port]", or "http://" on loopback). Its addresses, looked
  // up at every apply, stay reachable on its port whatever the blocked networks hold, so that a set that
  // blocks the server's network cannot keep the corrected set from arriving. Empty: no server exemption.
  std::string server;
  // Where the system's name servers are listed ("nameserver <address>" lines); each is
  // read when it exists. The second is systemd-resolved's list of its upstream servers,
  // which the loopback stub in the first hides.
  std::vector<std::string> resolver_files = {"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"};
  // Told, before nft runs, the one line that says what the rules let through before their
  // drops (ExemptionLine). Empty: not told.
  std::function<void(std::string_view line)> note;
};

// What the Linux rules accept before their drops: the management server's addresses on
// its TCP port, and DNS (TCP and UDP port 53) to and from the system's name servers.
struct Exemptions {
  std::string server_host;  // as the origin names it; empty: no server
  uint16_t server_port = 443;
  std::vector<Addr> server;  // its addresses; empty when the lookup failed
  std::string server_error;  // why the lookup failed
  std::vector<Addr> name_servers;
};

// The addresses of the management server (origin's host and port, the default port 443,
// 80 for http://;
// an IP literal is taken as it is, a name is looked up under ctx) and the name servers of
// the resolver files, each address once, zones dropped. A failed lookup is kept in
// server_error, not returned: the rules still go in, exempting what is known, and the next
// apply (after every update) looks again. Fails only on an origin that is not
// "http[s]://host[:port]".
Result<Exemptions> ResolveExemptions(const Context& ctx, const ApplyOptions& options);

// The name servers of resolv.conf text: the address of every "nameserver" line that holds
// an IP literal (an IPv6 zone dropped), in order, each once.
std::vector<Addr> NameServers(std::string_view resolv_conf);

// One line, no line feed, saying what the rules accept before their drops, e.g.
// "nftables: accepting TCP port 443 of the management server kesto.example (192.0.2.10)
// and DNS of the name servers 10.0.0.53 before the drops".
std::string ExemptionLine(const Exemptions& exemptions);

// The failure text keeps this many characters of PowerShell's output.
inline constexpr size_t kApplyOutputCharacters = 2048;

// The script for one run, every line ending with a line feed: stop on every error, refuse
// to run with a disabled firewall profile, create the group's rules (removing the group
// again if any fails), then remove every other "Kesto *" group.
std::string ApplyScript(const Policy& policy, std::string_view group);

// The first count characters of text, where a valid UTF-8 sequence and a byte that is not
// part of one each count as one character.
std::string_view FirstCharacters(std::string_view text, size_t count);

// Replaces the system's firewall rules with the policy's networks under a new group
// "Kesto <64 hex>": runs PowerShell with -NoProfile -NonInteractive -Command - and the
// script on standard input, killed when options.deadline passes or ctx ends. Failures:
// "Windows Firewall failed: <process error>: <first 2048 characters of the output>", which
// still wraps the process error (see RunProcess).
Error Apply(const Context& ctx, const Policy& policy, const ApplyOptions& options = {});

// RenderNFT's rule set as one nft transaction that also works with nft before 1.0.9, which
// does not know "destroy table": the table is added (a no-op when it exists), deleted and
// defined anew, all or nothing.
// With exemptions, each chain first accepts the server's and the name servers' traffic
// (input by source address and port, output by destination), then drops as rendered.
std::string NftScript(const Policy& policy, const Exemptions& exemptions = {});

// Replaces table inet kesto with the policy's networks: resolves the exemptions, tells
// options.note their line, runs options.nft with "-f -" and NftScript on standard input, killed when
// options.deadline passes or ctx ends. Failures: "nftables failed: <process error>: <first 2048 characters of
// the output>", wrapping the process error; a missing nft says so.
Error ApplyNFT(const Context& ctx, const Policy& policy, const ApplyOptions& options = {});

// The platform's native deny rules: Windows Firewall on Windows, nftables elsewhere.
Error ApplyNative(const Context& ctx, const Policy& policy, const ApplyOptions& options = {});

}  // namespace kesto::network
