/*
 * Checks how blocked-domain and blocked-network lists become a Policy, and how that Policy then
 * answers for hosts and addresses. Small helpers wrap the lists in model::Definitions and pass
 * them to Policy::New, returning either the built Policy or its error text, so a test can pin down
 * both success and the exact refusal. Many inputs break two rules at once, and the text that comes
 * back shows which check ran first. The later tests query one built Policy through BlockedHost and
 * BlockedIP, mostly in pairs just inside and just outside a rule. Each test builds its own
 * policies, so none depends on another having run.
 */
#include "network/policy/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesto::network {
namespace {

model::Definitions Lists(std::vector<std::string> domains, std::vector<std::string> networks = {}) {
  model::Definitions d;
  d.blocked_domains = std::move(domains);
  d.blocked_networks = std::move(networks);
  return d;
}

// A refused build is recorded as a non-fatal failure and the test goes on with a default Policy.
// That one blocks nothing, so later EXPECT_TRUE checks may fail as well; the first message, with
// the error text, is the one to read.
Policy Build(std::vector<std::string> domains, std::vector<std::string> networks = {}) {
  Result<Policy> p = Policy::New(Lists(std::move(domains), std::move(networks)));
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? std::move(p).value() : Policy();
}

// Success is folded into the string "ok", so a single comparison covers both outcomes. This works
// only while no error text is itself "ok".
std::string BuildError(std::vector<std::string> domains, std::vector<std::string> networks = {}) {
  Result<Policy> p = Policy::New(Lists(std::move(domains), std::move(networks)));
  return p.ok() ? "ok" : p.error().text();
}

std::string DomainError(const std::string& domain) { return BuildError({domain}); }

// A bad literal yields Addr(), for which BlockedIP answers false. An EXPECT_FALSE around it would
// then hold, but the test still fails through the expectation recorded here.
Addr A(std::string_view text) {
  Result<Addr> a = Addr::Parse(text);
  EXPECT_TRUE(a.ok()) << a.error().text();
  return a.ok() ? *a : Addr();
}

std::vector<std::string> Texts(const Policy& p) {
  std::vector<std::string> out;
  for (const Prefix& n : p.networks()) out.push_back(n.ToString());
  return out;
}

TEST(Policy, EmptyDefinitionsBlockNothing) {
  const Policy p = Build({});
  EXPECT_EQ(p.domain_count(), 0u);
  EXPECT_TRUE(p.networks().empty());
  EXPECT_FALSE(p.BlockedHost("example.com"));
  EXPECT_FALSE(p.BlockedHost("10.1.2.3"));
  EXPECT_FALSE(p.BlockedHost(""));
  EXPECT_FALSE(p.BlockedIP(A("10.1.2.3")));
  EXPECT_FALSE(p.BlockedIP(A("::")));
  EXPECT_FALSE(p.BlockedIP(Addr()));
  // A Policy that never went through New must answer too, since Build falls back on one.
  const Policy def;
  EXPECT_FALSE(def.BlockedHost("example.com"));
  EXPECT_FALSE(def.BlockedIP(A("1.2.3.4")));
}

TEST(Policy, SizeLimitsAreCheckedFirstAndPerList) {
  // 100000 of each build.
  std::vector<std::string> domains;
  std::vector<std::string> networks;
  for (int i = 0; i < 100000; ++i) {
    // The names must all differ, because duplicates collapse and would lower domain_count() below
    // 100000.
    domains.push_back("host" + std::to_string(i) + ".example.com");
    networks.push_back(std::to_string(i % 200 + 1) + "." + std::to_string((i / 200) % 250) + "." +
                       std::to_string(i % 7) + ".0/24");
  }
  Result<Policy> full = Policy::New(Lists(domains, networks));
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->domain_count(), 100000u);
  EXPECT_EQ(full->networks().size(), 100000u);
  EXPECT_TRUE(full->BlockedHost("a.host99999.example.com"));

  // 100001 in either list fail before any entry is examined: the extra entries are invalid.
  std::vector<std::string> bad_domains(100001, "NOT VALID");
  EXPECT_EQ(BuildError(bad_domains), "network policy too large");
  std::vector<std::string> bad_networks(100001, "not a prefix");
  // "BAD" would fail the domain check on its own, so this text shows that the size of the networks
  // list is tested before any domain is read.
  EXPECT_EQ(BuildError({"BAD"}, bad_networks), "network policy too large");
  EXPECT_EQ(BuildError(bad_domains, {"bad"}), "network policy too large");
}

TEST(Policy, DomainChecksInTheirOrder) {
  EXPECT_EQ(DomainError(""), "invalid blocked domain");
  EXPECT_EQ(DomainError("Example.com"), "invalid blocked domain") << "not lower-cased for the caller";
  EXPECT_EQ(DomainError("EXAMPLE.COM"), "invalid blocked domain");
  EXPECT_EQ(DomainError("\xC3\x84pfel.de"), "invalid blocked domain") << "upper-case non-ASCII (U+00C4)";
  EXPECT_EQ(DomainError("\xC7\x85.de"), "invalid blocked domain") << "title case (U+01C5)";
  // U+212A looks like a capital K but is not ASCII. It is refused here as not lower-case, not by
  // the later ASCII check, which has a different text.
  EXPECT_EQ(DomainError("\xE2\x84\xAA.com"), "invalid blocked domain") << "Kelvin sign lower-cases to k";
  EXPECT_EQ(DomainError("caf\xC3.com"), "invalid blocked domain") << "not valid UTF-8";
  EXPECT_EQ(DomainError("\xED\xA0\x80.com"), "invalid blocked domain") << "a surrogate is not valid UTF-8";
  EXPECT_EQ(DomainError("\xC0\xAE.com"), "invalid blocked domain") << "overlong form";
  // The case test comes before the label test and the character test.
  EXPECT_EQ(DomainError("-A.com"), "invalid blocked domain");
  EXPECT_EQ(DomainError("A_.com"), "invalid blocked domain");

  // Length: 253 bytes build, 254 do not (even with valid labels).
  const std::string label63(63, 'a');
  // Three labels of 63 bytes, three dots and 61 more bytes make 189 + 3 + 61 = 253.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_EQ(DomainError(name253), "ok");
  // The last label grows only to 62 bytes, which is still valid, so the total length alone causes
  // the refusal.
  EXPECT_EQ(DomainError(name253 + "b"), "invalid blocked domain");
  // The length test comes before the label test.
  EXPECT_EQ(DomainError(std::string(254, 'a')), "invalid blocked domain");
  EXPECT_EQ(DomainError(std::string(300, '.')), "invalid blocked domain");

  // Labels: 63 bytes build, 64 do not; empty labels and hyphens at either end fail.
  EXPECT_EQ(DomainError(label63 + ".com"), "ok");
  EXPECT_EQ(DomainError(std::string(64, 'a') + ".com"), "invalid domain label");
  EXPECT_EQ(DomainError("example.com."), "invalid domain label") << "trailing dot";
  EXPECT_EQ(DomainError(".example.com"), "invalid domain label");
  EXPECT_EQ(DomainError("example..com"), "invalid domain label");
  EXPECT_EQ(DomainError("."), "invalid domain label");
  EXPECT_EQ(DomainError("-example.com"), "invalid domain label");
  EXPECT_EQ(DomainError("example-.com"), "invalid domain label");
  EXPECT_EQ(DomainError("example.-"), "invalid domain label");
  // Labels are tested before characters.
  EXPECT_EQ(DomainError("ex_ample-.com"), "invalid domain label");
  EXPECT_EQ(DomainError("-\xC3\xA4.com"), "invalid domain label");
  EXPECT_EQ(DomainError("a b.com."), "invalid domain label");
  // A label's length counts bytes: 32 two-byte letters make 64 bytes.
  std::string wide;
  for (int i = 0; i < 32; ++i) wide += "\xC3\xA4";
  EXPECT_EQ(DomainError(wide + ".com"), "invalid domain label");

  // Characters.
  EXPECT_EQ(DomainError("ex_ample.com"), "domain must use ASCII/punycode");
  EXPECT_EQ(DomainError("ex ample.com"), "domain must use ASCII/punycode");
  // The literal is split because a hex escape takes every hex digit that follows: "\xBC" directly
  // before "cher" would swallow the c.
  EXPECT_EQ(DomainError("b\xC3\xBC"
                        "cher.de"),
            "domain must use ASCII/punycode")
      << "lower-case non-ASCII";
  // Decoders often return U+FFFD to signal bad bytes. The properly encoded character must not be
  // mistaken for that, so it passes the UTF-8 check and fails only as non-ASCII.
  EXPECT_EQ(DomainError("\xEF\xBF\xBD.com"), "domain must use ASCII/punycode") << "U+FFFD itself is valid";
  EXPECT_EQ(DomainError("xn--bcher-kva.de"), "ok");
  EXPECT_EQ(DomainError("a-b.c-d.0-9"), "ok");
  EXPECT_EQ(DomainError("com"), "ok");

  // The first failing entry in list order decides; networks are not looked at.
  EXPECT_EQ(BuildError({"ok.com", "bad_.com", "BAD.com"}, {"not a prefix"}),
            "domain must use ASCII/punycode");
}

TEST(Policy, DomainsAreStoredAsListedAndDuplicatesCollapse) {
  const Policy p = Build({"example.com", "example.com", "10.1.2.3"});
  EXPECT_EQ(p.domain_count(), 2u);
  EXPECT_TRUE(p.HasDomain("example.com"));
  EXPECT_TRUE(p.HasDomain("10.1.2.3"));
  // Accepted as a domain but never matched: a host that spells an IP literal goes to the
  // networks only.
  EXPECT_FALSE(p.BlockedHost("10.1.2.3"));
  EXPECT_FALSE(p.BlockedHost("10.1.2.3."));
  EXPECT_TRUE(p.BlockedHost("x.10.1.2.3")) << "not an IP literal, so the suffix walk finds it";
}

TEST(Policy, NetworksAreCanonicalAndInListOrder) {
  const Policy p = Build({}, {"10.1.2.3/8", "::ffff:10.0.0.0/104", "2001:db8::1/32", "10.1.2.3/8",
                              "::ffff:0:0/96", "::FFFF:192.168.1.77/128", "0.0.0.0/0", "::/0"});
  EXPECT_EQ(Texts(p), (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/8", "2001:db8::/32", "10.0.0.0/8",
                                                "0.0.0.0/0", "192.168.1.77/32", "0.0.0.0/0", "::/0"}));
  EXPECT_TRUE(p.networks()[1].addr.is4()) << "::ffff:10.0.0.0/104 is held as the IPv4 prefix";
  EXPECT_EQ(p.networks()[1].bits, 8);
}

TEST(Policy, NetworkErrors) {
  EXPECT_EQ(BuildError({}, {"::ffff:0:0/95"}), "IPv4-mapped prefixes must be /96 or more specific");
  EXPECT_EQ(BuildError({}, {"::ffff:10.0.0.0/0"}), "IPv4-mapped prefixes must be /96 or more specific");
  for (const std::string bad :
       {"10.0.0.0", "fe80::%eth0/64", "10.0.0.0/33", "10.0.0.0/08", "example.com/8"}) {
    // The valid first entry shows that checking continues past the head of the list.
    const std::string err = BuildError({}, {"1.2.3.0/24", bad});
    EXPECT_NE(err, "ok") << bad;
    EXPECT_NE(err.find(bad), std::string::npos) << "the parser's error names the entry: " << err;
  }
  // The first failing entry in list order decides.
  EXPECT_EQ(BuildError({}, {"::ffff:0:0/95", "nonsense"}),
            "IPv4-mapped prefixes must be /96 or more specific");
}

TEST(Policy, BlockedHostWalksSuffixes) {
  const Policy p = Build({"example.com"});
  EXPECT_TRUE(p.BlockedHost("example.com"));
  EXPECT_TRUE(p.BlockedHost("EXAMPLE.COM."));
  EXPECT_TRUE(p.BlockedHost("mail.example.com"));
  EXPECT_TRUE(p.BlockedHost("a.b.Example.Com"));
  // The walk drops whole labels, so a name that merely ends in the same letters does not match.
  EXPECT_FALSE(p.BlockedHost("badexample.com"));
  EXPECT_FALSE(p.BlockedHost("example.org"));
  EXPECT_FALSE(p.BlockedHost("com"));
  // One trailing dot is removed, which leaves "example.com."; that is not the listed name, and
  // neither is any suffix of it.
  EXPECT_FALSE(p.BlockedHost("example.com.."));
  EXPECT_FALSE(p.BlockedHost(".example.com..")) << "two dots: one stays";
  EXPECT_TRUE(p.BlockedHost(".example.com")) << "the empty first label is dropped by the walk";
  EXPECT_FALSE(p.BlockedHost("example.com:443")) << "a host, not an authority";
  EXPECT_FALSE(p.BlockedHost(""));
  EXPECT_FALSE(p.BlockedHost("."));
  // Lower-casing is Unicode's: the Kelvin sign becomes k and U+0130 becomes i; other
  // non-ASCII letters never lower-case to ASCII.
  const Policy k = Build({"kiwi.example"});
  EXPECT_TRUE(k.BlockedHost("\xE2\x84\xAAiwi.example"));
  EXPECT_TRUE(k.BlockedHost("k\xC4\xB0wi.EXAMPLE."));
  EXPECT_TRUE(k.BlockedHost("\xC3\x84.kiwi.example")) << "a non-ASCII label before the listed suffix";
  EXPECT_FALSE(k.BlockedHost("k\xC3\x8Dwi.example"));
  // The first two bytes are a cut-off sequence, not a character. They must neither vanish nor turn
  // into a letter, or the rest would match the listed name.
  EXPECT_FALSE(k.BlockedHost("\xE2\x84kiwi.example"));
  // A very long host name still works.
  EXPECT_TRUE(p.BlockedHost(std::string(5000, 'a') + ".example.com"));
  EXPECT_FALSE(p.BlockedHost(std::string(5000, 'a') + ".example.net"));
}

TEST(Policy, ListedTopLevelBlocksEverythingBelowIt) {
  const Policy p = Build({"com"});
  EXPECT_TRUE(p.BlockedHost("com"));
  EXPECT_TRUE(p.BlockedHost("anything.com"));
  EXPECT_TRUE(p.BlockedHost("a.b.c.COM."));
  EXPECT_FALSE(p.BlockedHost("com.org"));
  EXPECT_FALSE(p.BlockedHost("comx"));
}

TEST(Policy, IPLiteralHostsGoToTheNetworksOnly) {
  const Policy p = Build({"example.com"}, {"10.0.0.0/8", "2001:db8::/32"});
  EXPECT_TRUE(p.BlockedHost("10.1.2.3"));
  EXPECT_TRUE(p.BlockedHost("10.1.2.3."));
  EXPECT_FALSE(p.BlockedHost("11.1.2.3"));
  EXPECT_FALSE(p.BlockedHost("010.1.2.3")) << "not a literal (leading zero): a name, not listed";
  EXPECT_TRUE(p.BlockedHost("::ffff:10.1.2.3"));
  EXPECT_TRUE(p.BlockedHost("::FFFF:A01:203"));
  EXPECT_TRUE(p.BlockedHost("::ffff:10.1.2.3%eth0")) << "unmapping drops the zone";
  EXPECT_TRUE(p.BlockedHost("2001:DB8::1"));
  EXPECT_FALSE(p.BlockedHost("2001:db8::1%eth0")) << "a zone never matches";
  EXPECT_FALSE(p.BlockedHost("[2001:db8::1]")) << "brackets are not part of a literal";
}

TEST(Policy, BlockedIPUnmapsAndKeepsFamiliesApart) {
  const Policy p = Build({}, {"10.0.0.0/8"});
  EXPECT_TRUE(p.BlockedIP(A("10.1.2.3")));
  EXPECT_TRUE(p.BlockedIP(A("::ffff:10.1.2.3")));
  EXPECT_TRUE(p.BlockedIP(A("::ffff:10.1.2.3%eth0")));
  EXPECT_FALSE(p.BlockedIP(A("::a01:203"))) << "IPv4-compatible is not IPv4-mapped";
  EXPECT_FALSE(p.BlockedIP(A("11.0.0.0")));
  EXPECT_FALSE(p.BlockedIP(A("9.255.255.255")));
  EXPECT_TRUE(p.BlockedIP(A("10.255.255.255")));
  EXPECT_FALSE(p.BlockedIP(Addr()));

  const Policy all6 = Build({}, {"::/0"});
  EXPECT_TRUE(all6.BlockedIP(A("::")));
  EXPECT_TRUE(all6.BlockedIP(A("2001:db8::1")));
  EXPECT_TRUE(all6.BlockedIP(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_FALSE(all6.BlockedIP(A("1.2.3.4"))) << "::/0 blocks no IPv4 address";
  EXPECT_FALSE(all6.BlockedIP(A("::ffff:1.2.3.4"))) << "a mapped address is IPv4 once unmapped";
  EXPECT_FALSE(all6.BlockedIP(A("fe80::1%eth0"))) << "a zone never matches";

  const Policy all4 = Build({}, {"0.0.0.0/0"});
  EXPECT_TRUE(all4.BlockedIP(A("255.255.255.255")));
  EXPECT_TRUE(all4.BlockedIP(A("::ffff:0.0.0.0")));
  EXPECT_FALSE(all4.BlockedIP(A("::1")));

  const Policy mapped = Build({}, {"::ffff:10.0.0.0/104"});
  EXPECT_TRUE(mapped.BlockedIP(A("10.9.9.9")));
  EXPECT_TRUE(mapped.BlockedIP(A("::ffff:10.9.9.9")));
  EXPECT_FALSE(mapped.BlockedIP(A("11.0.0.0")));
}

TEST(Policy, AdjacentAndNestedNetworksMergeWithoutChangingAnswers) {
  const Policy p =
      Build({}, {"10.0.0.0/9", "10.128.0.0/9", "10.1.0.0/16", "255.255.255.255/32", "255.255.255.254/32",
                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "8000::/1", "::/1"});
  EXPECT_TRUE(p.BlockedIP(A("10.127.255.255")));
  EXPECT_TRUE(p.BlockedIP(A("10.128.0.0")));
  EXPECT_FALSE(p.BlockedIP(A("11.0.0.0")));
  EXPECT_FALSE(p.BlockedIP(A("9.255.255.255")));
  EXPECT_TRUE(p.BlockedIP(A("255.255.255.255")));
  EXPECT_TRUE(p.BlockedIP(A("255.255.255.254")));
  EXPECT_FALSE(p.BlockedIP(A("255.255.255.253")));
  EXPECT_TRUE(p.BlockedIP(A("::")));
  EXPECT_TRUE(p.BlockedIP(A("7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_TRUE(p.BlockedIP(A("8000::")));
  EXPECT_EQ(p.networks().size(), 8u) << "the ordered list keeps every entry";
}

TEST(Policy, CopiesAndMovesAnswerTheSame) {
  // Not const, because it is moved from below. The copy has to be taken first, and p is not used
  // after the move.
  Policy p = Build({"example.com"}, {"10.0.0.0/8"});
  const Policy copy = p;
  const Policy moved = std::move(p);
  for (const Policy* q : {&copy, &moved}) {
    EXPECT_TRUE(q->BlockedHost("www.example.com"));
    EXPECT_TRUE(q->BlockedIP(A("10.0.0.1")));
    EXPECT_FALSE(q->BlockedHost("example.net"));
  }
}

}  // namespace
}  // namespace kesto::network
