// Which destinations the proxy refuses as not globally reachable: each block of the IANA
// special-purpose registries at its edges and just outside them, and the IPv6 forms that
// carry an IPv4 address, judged by that address.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/policy/addr.h"
#include "network/proxy/proxy.h"

namespace kesto::network {
namespace {

struct Case {
  const char* address;
  bool refused;
};

void ExpectVerdicts(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<Addr> address = Addr::Parse(c.address);
    ASSERT_TRUE(address.ok()) << address.error().text();
    EXPECT_EQ(IsPrivateDestination(*address), c.refused);
  }
}

TEST(ProxyDestination, IPv4BlocksThatAreNotGloballyReachableAreRefused) {
  ExpectVerdicts({
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"126.255.255.255", false},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      {"169.253.255.255", false},
      {"169.254.169.254", true},
      {"169.255.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"191.255.255.255", false},
      {"192.0.0.0", true},
      {"192.0.0.8", true},
      {"192.0.0.170", true},
      {"192.0.0.255", true},
      {"192.0.1.0", false},
      {"192.0.2.1", true},
      {"192.0.3.0", false},
      {"192.167.255.255", false},
      {"192.168.0.1", true},
      {"192.169.0.0", false},
      {"198.17.255.255", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.7", true},
      {"198.51.101.0", false},
      {"203.0.112.255", false},
      {"203.0.113.9", true},
      {"203.0.114.0", false},
      {"223.255.255.255", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      // Reachable by the registry and let through: AS112, AMT, the 6a44 relay.
      {"192.31.196.1", false},
      {"192.52.193.1", false},
      {"192.88.99.2", false},
      {"192.175.48.1", false},
      // Anycast services inside 192.0.0.0/24 (PCP, TURN): their nearest instance is
      // usually local, so the block is refused whole.
      {"192.0.0.9", true},
      {"192.0.0.10", true},
  });
}

TEST(ProxyDestination, IPv6BlocksThatAreNotGloballyReachableAreRefused) {
  ExpectVerdicts({
      {"::", true},
      {"::1", true},
      {"64:ff9b:1::", true},  // local-use NAT64, refused whole
      {"64:ff9b:1::8.8.8.8", true},
      {"64:ff9b:1::10.0.0.1", true},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true},
      {"64:ff9b:2::", false},
      {"100::1", true},
      {"100::ffff:ffff:ffff:ffff", true},
      {"100:0:0:1::1", true},
      {"100:0:0:2::", false},
      {"2001:1::1", true},  // PCP anycast, refused with its block
      {"2001:1::3", true},
      {"2001:2::1", true},
      {"2001:3::1", false},
      {"2001:4:112::1", false},
      {"2001:4:113::1", true},
      {"2001:10::1", true},
      {"2001:20::1", false},
      {"2001:2f:ffff::1", false},
      {"2001:30::1", false},
      {"2001:3f::1", false},
      {"2001:40::1", true},
      {"2001:1ff:ffff::1", true},
      {"2001:200::1", false},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"3fff::1", true},
      {"3fff:fff::1", true},
      {"3fff:1000::1", false},
      {"5eff::1", false},
      {"5f00::1", true},
      {"fbff::1", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"feff::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"2606:4700:4700::1111", false},
      {"2a00:1450::1", false},
  });
}

TEST(ProxyDestination, TranslationFormsAreJudgedByTheIPv4AddressTheyCarry) {
  ExpectVerdicts({
      // IPv4-mapped: unmapped first.
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      // NAT64 with the well-known prefix: reachable as a block, so the address decides.
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::100.64.0.1", true},
      {"64:ff9b::198.18.0.1", true},
      {"64:ff9b::192.0.0.1", true},
      // 6to4.
      {"2002:808:808::1", false},
      {"2002:c0a8:101::1", true},
      {"2002:6440:1::1", true},
      {"2002::", true},
      // Teredo: the client (last 32 bits inverted) and the server (bits 32 to 63).
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // server 65.54.227.120, client 8.8.8.8
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},   // client 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:9bbf:fffe", true},   // client 100.64.0.1
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", true},       // server 10.0.0.1
      {"2001::", true},                                 // server 0.0.0.0, client 255.255.255.255
      // IPv4-translated and IPv4-compatible.
      {"::ffff:0:10.0.0.1", true},
      {"::ffff:0:8.8.8.8", false},
      {"::8.8.8.8", false},
      {"::10.0.0.1", true},
      {"::2", true},
  });
}

}  // namespace
}  // namespace kesto::network
