/*
 * Fixes which address and CIDR texts are accepted, how they are printed, and how parsed values
 * unmap, mask and match. Accepted addresses mostly go through Canonical, which parses and prints
 * again, so one string comparison covers both directions. Prefix::Contains compares an address as
 * given, so a caller that wants mapped IPv4 addresses to match IPv4 prefixes has to call Unmap
 * first.
 */
#include "network/policy/addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesto::network {
namespace {

// A parse failure comes back as text, so a wrong result shows the parser's message in the
// comparison instead of dereferencing a failed Result.
std::string Canonical(std::string_view text) {
  Result<Addr> a = Addr::Parse(text);
  if (!a.ok()) return "error: " + a.error().text();
  return a->ToString();
}

TEST(Addr, ParsesIPv4DottedDecimalStrictly) {
  EXPECT_EQ(Canonical("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(Canonical("0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(Canonical("255.255.255.255"), "255.255.255.255");
  // Both entry points must refuse the same texts. Leading zeros are refused even where the value
  // would be in range, and a zone is not accepted on IPv4.
  for (const char* bad :
       {"01.2.3.4", "1.2.3.04", "00.0.0.0", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", ".1.2.3", "1.2.3.4.",
        "1.2.3.4%eth0", "1.2.3.-4", "1.2.3.4 ", "", "example.com", "1.2.3.0x4"}) {
    Addr a;
    EXPECT_FALSE(Addr::TryParse(bad, &a)) << bad;
    EXPECT_FALSE(Addr::Parse(bad).ok()) << bad;
  }
  Result<Addr> a = Addr::Parse("10.1.2.3");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->is4());
  EXPECT_EQ(a->v4(), 0x0A010203u);
}

TEST(Addr, ParsesIPv6TextForms) {
  EXPECT_EQ(Canonical("::"), "::");
  EXPECT_EQ(Canonical("::1"), "::1");
  EXPECT_EQ(Canonical("1::"), "1::");
  EXPECT_EQ(Canonical("1:2:3:4:5:6:7:8"), "1:2:3:4:5:6:7:8");
  // Here :: stands for a single zero group, which is accepted on input but printed as 0, since
  // only runs of two or more are shortened.
  EXPECT_EQ(Canonical("1:2:3:4:5:6:7::"), "1:2:3:4:5:6:7:0");
  EXPECT_EQ(Canonical("::2:3:4:5:6:7:8"), "0:2:3:4:5:6:7:8");
  EXPECT_EQ(Canonical("2001:0DB8:0000:0000:0000:0000:0002:0001"), "2001:db8::2:1");
  EXPECT_EQ(Canonical("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1") << "first of equal runs";
  EXPECT_EQ(Canonical("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1") << "one zero group stays";
  EXPECT_EQ(Canonical("1:0:0:2:0:0:0:3"), "1:0:0:2::3") << "longest run";
  EXPECT_EQ(Canonical("::ffff:10.1.2.3"), "::ffff:10.1.2.3");
  EXPECT_EQ(Canonical("::FFFF:a01:203"), "::ffff:10.1.2.3");
  // A dotted tail is accepted after other prefixes too, but only the ::ffff: form is printed
  // dotted. Here 1.2 becomes 0x0102 and 3.4 becomes 0x0304, giving 102:304.
  EXPECT_EQ(Canonical("::1.2.3.4"), "::102:304");
  EXPECT_EQ(Canonical("1:2:3:4:5:6:1.2.3.4"), "1:2:3:4:5:6:102:304");
  EXPECT_EQ(Canonical("fe80::1%eth0"), "fe80::1%eth0");
  EXPECT_EQ(Canonical("FE80::1%Eth0"), "fe80::1%Eth0") << "the zone is kept as written";
  for (const char* bad : {"fe80::1%", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:::2", ":::", "1::2::3",
                          "12345::", "::1.2.3.4.5", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6:7:8::", ":1::",
                          "1:", "%eth0", "::ffff:01.2.3.4", "::g", "1:2:3:4:5:6:7:8%", "[::1]", "::1 "}) {
    Addr a;
    EXPECT_FALSE(Addr::TryParse(bad, &a)) << bad;
  }
  Result<Addr> err = Addr::Parse("1::2::3");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().text().find("\"1::2::3\""), std::string::npos) << err.error().text();
}

TEST(Addr, UnmapDropsTheZoneAndLeavesOthersAlone) {
  Result<Addr> mapped = Addr::Parse("::ffff:10.1.2.3%eth0");
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(mapped->is4in6());
  const Addr plain = mapped->Unmap();
  EXPECT_TRUE(plain.is4());
  EXPECT_EQ(plain.ToString(), "10.1.2.3");
  EXPECT_TRUE(plain.zone().empty());
  // This address is not IPv4-mapped, so Unmap returns it with its zone intact.
  Result<Addr> v6 = Addr::Parse("fe80::1%eth0");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Unmap(), *v6);
  EXPECT_FALSE(Addr().valid());
  EXPECT_FALSE(Addr().Unmap().valid());
}

TEST(Prefix, ParsesCidrText) {
  Result<Prefix> p = Prefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ToString(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().ToString(), "10.0.0.0/8");
  EXPECT_EQ(Prefix::Parse("::/0")->ToString(), "::/0");
  EXPECT_EQ(Prefix::Parse("2001:db8::1/32")->Masked().ToString(), "2001:db8::/32");
  // 35 bits are the first two groups plus three bits of the third, so ffff is cut to e000.
  EXPECT_EQ(Prefix::Parse("2001:db8:ffff::1/35")->Masked().ToString(), "2001:db8:e000::/35");
  EXPECT_EQ(Prefix::Parse("1.2.3.4/32")->Masked().ToString(), "1.2.3.4/32");
  EXPECT_EQ(Prefix::Parse("1.2.3.4/0")->Masked().ToString(), "0.0.0.0/0");
  // A /31 clears only the last bit, turning 255 into 254.
  EXPECT_EQ(Prefix::Parse("1.2.3.255/31")->Masked().ToString(), "1.2.3.254/31");
  // The length must be plain decimal digits within the family's range, without sign, space or
  // leading zero. The very long number must be refused too, not wrapped into a valid length.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/+8", "10.0.0.0/-1", "10.0.0.0/33",
                          "10.0.0.0/8/8", "::/129", "fe80::%eth0/64", "10.0.0/8", "/8", "10.0.0.0/ 8",
                          "10.0.0.0/99999999999999999999999", "example.com/8", "10.0.0.0/00"}) {
    Result<Prefix> r = Prefix::Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find(bad), std::string::npos)
        << "the error names the entry: " << r.error().text();
  }
  EXPECT_TRUE(Prefix::Parse("10.0.0.0/0").ok());
  EXPECT_TRUE(Prefix::Parse("::ffff:10.0.0.0/104").ok()) << "canonicalising is the policy's business";
}

TEST(Prefix, ContainsFollowsTheLinearDefinition) {
  const Prefix v4 = *Prefix::Parse("10.0.0.0/8");
  EXPECT_TRUE(v4.Contains(*Addr::Parse("10.255.0.1")));
  EXPECT_FALSE(v4.Contains(*Addr::Parse("11.0.0.0")));
  EXPECT_FALSE(v4.Contains(*Addr::Parse("::ffff:10.0.0.1"))) << "no unmapping in the plain test";
  const Prefix all6 = *Prefix::Parse("::/0");
  EXPECT_TRUE(all6.Contains(*Addr::Parse("2001:db8::1")));
  EXPECT_FALSE(all6.Contains(*Addr::Parse("1.2.3.4")));
  // Even a zero-length prefix, which compares no address bits, refuses an address with a zone or
  // one that is not valid.
  EXPECT_FALSE(all6.Contains(*Addr::Parse("fe80::1%eth0")));
  EXPECT_FALSE(all6.Contains(Addr()));
}

}  // namespace
}  // namespace kesto::network
