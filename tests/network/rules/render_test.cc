/*
 * Checks the text RenderNFT returns against text assembled by hand, so one changed space, brace or
 * element fails a case. Expected wraps two ready-made element lists in the fixed rule text. The
 * single test sends each row's networks through MakePolicy to RenderNFT and compares the whole
 * result.
 */
#include "network/rules/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/make_policy.h"

namespace kesto::network {
namespace {

std::string Expected(const std::string& v4_elements, const std::string& v6_elements) {
  std::string text =
      "# Generated from signed Kesto definitions. nftables >=1.0.9.\n"
      "destroy table inet kesto\n"
      "table inet kesto {\n";
  text += " set blocked4 { type ipv4_addr; flags interval; auto-merge;";
  // An empty list leaves out the whole elements clause, not just its contents, so the set then
  // reads "auto-merge; }" with no empty braces.
  if (!v4_elements.empty()) text += " elements = { " + v4_elements + " };";
  text += " }\n";
  text += " set blocked6 { type ipv6_addr; flags interval; auto-merge;";
  if (!v6_elements.empty()) text += " elements = { " + v6_elements + " };";
  text += " }\n";
  text +=
      " chain input { type filter hook input priority -10; policy accept;\n"
      "  ip saddr @blocked4 counter drop\n"
      "  ip6 saddr @blocked6 counter drop\n"
      " }\n"
      " chain output { type filter hook output priority -10; policy accept;\n"
      "  ip daddr @blocked4 counter drop\n"
      "  ip6 daddr @blocked6 counter drop\n"
      " }\n"
      "}\n";
  return text;
}

TEST(RenderNFT, WholeTextByteForByte) {
  struct Case {
    std::string name;
    std::vector<std::string> networks;
    std::string v4;
    std::string v6;
  };
  const std::vector<Case> cases = {
      {"no networks: both sets without elements", {}, "", ""},
      {"the two-network example", {"10.0.0.0/8", "192.168.0.0/16"}, "10.0.0.0/8, 192.168.0.0/16", ""},
      {"byte-wise order, not numeric",
       {"9.9.9.0/24", "192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8"},
       "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 9.9.9.0/24",
       ""},
      {"duplicates stay", {"10.0.0.0/8", "10.0.0.0/8"}, "10.0.0.0/8, 10.0.0.0/8", ""},
      {"canonical forms: host bits cleared, mapped prefixes unmapped",
       {"10.1.2.3/8", "::ffff:10.0.0.0/104"},
       "10.0.0.0/8, 10.0.0.0/8",
       ""},
      {"IPv6 in RFC 5952 text, only IPv6",
       {"2001:DB8:0:0:0:0:0:0/32", "fe80::1/10", "2001:db8:0:0:1:0:0:1/128", "::/0"},
       "",
       "2001:db8::/32, 2001:db8::1:0:0:1/128, ::/0, fe80::/10"},
      {"both families", {"2001:db8::/32", "10.0.0.0/8"}, "10.0.0.0/8", "2001:db8::/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto policy = testing::MakePolicy({"blocked.example"}, c.networks);
    EXPECT_EQ(RenderNFT(*policy), Expected(c.v4, c.v6));
  }
}

}  // namespace
}  // namespace kesto::network
