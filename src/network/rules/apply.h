#pragma once
// Native deny rules for the policy's blocked networks. On Windows, Windows Firewall rules
// written by a Windows PowerShell script: one inbound and one outbound block rule per network in a freshly
// named group; the new group is rolled back if anything fails, and only after success are
// the older groups of the system removed. Needs administrator rights on Windows. On Linux,
// the nftables table inet kesto, replaced in one transaction by nft; needs CAP_NET_ADMIN.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "network/policy/policy.h"

namespace kesto::network {

struct ApplyOptions {
  // PowerShell (or nft) is killed when it runs longer than this.
  std::chrono::nanoseconds deadline = std::chrono::minutes(2);
  // The nft program that loads rules on Linux; a fixed system path, never a search.
  std::string nft = "/usr/sbin/nft";
};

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
std::string NftScript(const Policy& policy);

// Replaces table inet kesto with the policy's networks: runs options.nft with "-f -" and
// NftScript on standard input, killed when options.deadline passes or ctx ends. Failures:
// "nftables failed: <process error>: <first 2048 characters of the output>", wrapping the
// process error; a missing nft says so.
Error ApplyNFT(const Context& ctx, const Policy& policy, const ApplyOptions& options = {});

// The platform's native deny rules: Windows Firewall on Windows, nftables elsewhere.
Error ApplyNative(const Context& ctx, const Policy& policy, const ApplyOptions& options = {});

}  // namespace kesto::network
