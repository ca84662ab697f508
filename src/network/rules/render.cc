/*
 * Turns a policy's networks into nft text: prefixes are split by address family and sorted, then
 * written as two sets that both chains look up by name.
 */
#include "network/rules/render.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kesto::network {
namespace {

void AppendSet(std::string& out, std::string_view name, std::string_view type,
               const std::vector<std::string>& items) {
  out += " set ";
  out += name;
  out += " { type ";
  out += type;
  out += "; flags interval; auto-merge;";
  // An empty element list is a syntax error in nft, so an empty set is declared without one; the
  // chains still name it.
  if (!items.empty()) {
    out += " elements = { ";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      out += items[i];
    }
    out += " };";
  }
  out += " }\n";
}

void AppendChain(std::string& out, std::string_view hook, std::string_view match) {
  out += " chain ";
  out += hook;
  out += " { type filter hook ";
  out += hook;
  // Runs ahead of filter chains at priority 0; accept passes unmatched packets on to them, while a
  // drop is final.
  out += " priority -10; policy accept;\n  ip ";
  out += match;
  out += " @blocked4 counter drop\n  ip6 ";
  out += match;
  out += " @blocked6 counter drop\n }\n";
}

}  // namespace

std::string RenderNFT(const Policy& policy) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const Prefix& prefix : policy.networks()) {
    (prefix.addr.is4() ? v4 : v6).push_back(prefix.ToString());
  }
  // Plain byte order, so 10.0.0.0/8 sorts before 9.0.0.0/8.
  std::sort(v4.begin(), v4.end());
  std::sort(v6.begin(), v6.end());

  std::string out;
  out += "# Generated from signed Kesto definitions. nftables >=1.0.9.\n";
  // Unlike delete, destroy succeeds when the table does not exist, so a first load works too.
  out += "destroy table inet kesto\n";
  out += "table inet kesto {\n";
  AppendSet(out, "blocked4", "ipv4_addr", v4);
  AppendSet(out, "blocked6", "ipv6_addr", v6);
  AppendChain(out, "input", "saddr");
  AppendChain(out, "output", "daddr");
  out += "}\n";
  return out;
}

}  // namespace kesto::network
