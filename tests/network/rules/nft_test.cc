// The native rules on Linux: the nft transaction, a stand-in nft that records what it is
// given, and the real nft inside a network namespace of the test's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "network/proxy_harness.h"
#include "network/rules/apply.h"
#include "network/rules/render.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kesto::network {
namespace {

using namespace std::chrono_literals;
using kesto::testing::ReadFile;
using kesto::testing::TempDir;

TEST(NftScript, OneTransactionThatOlderNftAccepts) {
  const auto policy = testing::MakePolicy({}, {"10.0.0.0/8", "2001:db8::/32"});
  const std::string rendered = RenderNFT(*policy);
  const std::string script = NftScript(*policy);
  const std::string head = "# Generated from signed Kesto definitions. nftables >=1.0.9.\n";
  ASSERT_TRUE(rendered.starts_with(head + "destroy table inet kesto\n"));
  EXPECT_EQ(script, head + "add table inet kesto\ndelete table inet kesto\n" +
                        rendered.substr(head.size() + std::string("destroy table inet kesto\n").size()));
}

// Exemptions of one IPv4 server and one name server of each family, as the tests use them.
Exemptions SampleExemptions() {
  Exemptions exemptions;
  exemptions.server_host = "kesto.example";
  exemptions.server_port = 8443;
  exemptions.server = {*Addr::Parse("192.0.2.10"), *Addr::Parse("2001:db8::10")};
  exemptions.name_servers = {*Addr::Parse("10.0.0.53"), *Addr::Parse("fd00::53")};
  return exemptions;
}

TEST(NftScript, AcceptsTheServerAndTheNameServersBeforeEachChainsDrops) {
  const auto policy = testing::MakePolicy({}, {"10.0.0.0/8", "192.0.2.0/24", "2001:db8::/32"});
  const std::string script = NftScript(*policy, SampleExemptions());
  const std::string plain = NftScript(*policy);
  const std::string input_head = " chain input { type filter hook input priority -10; policy accept;\n";
  const std::string output_head = " chain output { type filter hook output priority -10; policy accept;\n";
  std::string expected = plain;
  expected.insert(expected.find(input_head) + input_head.size(),
                  "  ip saddr { 192.0.2.10 } tcp sport 8443 accept\n"
                  "  ip saddr { 10.0.0.53 } meta l4proto { tcp, udp } th sport 53 accept\n"
                  "  ip6 saddr { 2001:db8::10 } tcp sport 8443 accept\n"
                  "  ip6 saddr { fd00::53 } meta l4proto { tcp, udp } th sport 53 accept\n");
  expected.insert(expected.find(output_head) + output_head.size(),
                  "  ip daddr { 192.0.2.10 } tcp dport 8443 accept\n"
                  "  ip daddr { 10.0.0.53 } meta l4proto { tcp, udp } th dport 53 accept\n"
                  "  ip6 daddr { 2001:db8::10 } tcp dport 8443 accept\n"
                  "  ip6 daddr { fd00::53 } meta l4proto { tcp, udp } th dport 53 accept\n");
  EXPECT_EQ(script, expected);
  // The rendered text an administrator loads by hand stays as it is.
  EXPECT_EQ(NftScript(*policy, Exemptions()), plain);
}

TEST(NameServers, ReadsTheNameserverLinesOfResolvConf) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"nameserver 10.0.0.53\n", {"10.0.0.53"}},
      {"# a comment\nsearch example\nnameserver 10.0.0.53\nnameserver\t2001:db8::53\noptions edns0\n",
       {"10.0.0.53", "2001:db8::53"}},
      {"  nameserver 127.0.0.53  \r\nnameserver 127.0.0.53\n", {"127.0.0.53"}},  // blanks, CR, once each
      {"nameserver fe80::1%eth0\nnameserver ::ffff:10.1.1.1",
       {"fe80::1", "10.1.1.1"}},                                                     // zone, mapped, no LF
      {"nameserver dns.example\n#nameserver 10.9.9.9\nnameservers 10.8.8.8\n", {}},  // not addresses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (const Addr& addr : NameServers(c.text)) got.push_back(addr.ToString());
    EXPECT_EQ(got, c.want);
  }
}

TEST(ResolveExemptions, ServerOriginsAndResolverFiles) {
  TempDir dir;
  ApplyOptions options;
  options.resolver_files = {dir.WriteFile("resolv.conf", "nameserver 10.0.0.53\nnameserver 10.0.0.54\n"),
                            dir.WriteFile("upstream.conf", "nameserver 10.0.0.54\nnameserver fd00::53\n"),
                            dir.Join("missing.conf")};
  struct Case {
    std::string origin;
    std::string host;
    uint16_t port;
    std::vector<std::string> server;  // {"?"}: any non-empty answer; {}: the lookup fails
  };
  const Case cases[] = {
      {"", "", 443, {}},
      {"https://192.0.2.10", "192.0.2.10", 443, {"192.0.2.10"}},
      {"https://192.0.2.10/", "192.0.2.10", 443, {"192.0.2.10"}},
      {"https://192.0.2.10:8443", "192.0.2.10", 8443, {"192.0.2.10"}},
      {"https://[2001:db8::1]", "2001:db8::1", 443, {"2001:db8::1"}},
      {"https://[2001:db8::1]:9443", "2001:db8::1", 9443, {"2001:db8::1"}},
      {"https://localhost:18443", "localhost", 18443, {"?"}},
      {"http://127.0.0.1", "127.0.0.1", 80, {"127.0.0.1"}},
      {"http://[::1]:8080/", "::1", 8080, {"::1"}},
      {"https://kesto.invalid", "kesto.invalid", 443, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    options.server = c.origin;
    Result<Exemptions> got = ResolveExemptions(Context(), options);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->server_host, c.host);
    EXPECT_EQ(got->server_port, c.port);
    std::vector<std::string> server;
    for (const Addr& addr : got->server) server.push_back(addr.ToString());
    if (c.server == std::vector<std::string>{"?"}) {
      EXPECT_FALSE(server.empty());
    } else {
      EXPECT_EQ(server, c.server);
    }
    EXPECT_EQ(got->server_error.empty(), !(server.empty() && !c.host.empty())) << got->server_error;
    std::vector<std::string> dns;
    for (const Addr& addr : got->name_servers) dns.push_back(addr.ToString());
    EXPECT_EQ(dns, (std::vector<std::string>{"10.0.0.53", "10.0.0.54", "fd00::53"}));
  }
  for (const std::string origin : {"ftp://192.0.2.10", "https://", "https://host/path", "https://host:0",
                                   "https://host:99999", "https://[2001:db8::1"}) {
    SCOPED_TRACE(origin);
    options.server = origin;
    EXPECT_FALSE(ResolveExemptions(Context(), options).ok());
  }
}

TEST(ExemptionLine, SaysWhatIsAcceptedInOneLine) {
  Exemptions unresolved;
  unresolved.server_host = "kesto.invalid";
  unresolved.server_error = "lookup kesto.invalid: Name or service not known";
  Exemptions dns_only;
  dns_only.name_servers = {*Addr::Parse("10.0.0.53")};
  struct Case {
    Exemptions exemptions;
    std::string want;
  };
  const Case cases[] = {
      {SampleExemptions(),
       "nftables: accepting TCP port 8443 of the management server kesto.example (192.0.2.10, 2001:db8::10) "
       "and "
       "DNS of the name servers 10.0.0.53, fd00::53 before the drops"},
      {unresolved,
       "nftables: accepting TCP port 443 of the management server kesto.invalid (not resolved: lookup "
       "kesto.invalid: Name or service not known) before the drops"},
      {dns_only, "nftables: accepting DNS of the name servers 10.0.0.53 before the drops"},
      {Exemptions(), "nftables: no management server or name server to accept before the drops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ExemptionLine(c.exemptions), c.want);
    EXPECT_EQ(c.want.find('\n'), std::string::npos);
  }
}

class NftStandIn : public ::testing::Test {
 protected:
  // The host's name servers stay out of the stand-in's script unless a case names some.
  NftStandIn() { options_.resolver_files.clear(); }

  // A stand-in nft that records its arguments and standard input, then runs tail.
  void Install(const std::string& tail) {
    options_.nft = dir_.WriteFile("nft",
                                  "#!/bin/sh\n"
                                  "dir=$(dirname \"$0\")\n"
                                  "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
                                  "cat > \"$dir/stdin\"\n" +
                                      tail + "\n");
    ASSERT_EQ(chmod(options_.nft.c_str(), 0755), 0);
  }
  TempDir dir_;
  ApplyOptions options_;
};

TEST_F(NftStandIn, GetsTheScriptOnStandardInput) {
  Install("exit 0");
  const auto policy = testing::MakePolicy({}, {"198.51.100.0/24"});
  ASSERT_TRUE(ApplyNFT(Context(), *policy, options_).ok());
  EXPECT_EQ(ReadFile(dir_.path() / "args"), "-f\n-\n");
  EXPECT_EQ(ReadFile(dir_.path() / "stdin"), NftScript(*policy));
}

TEST_F(NftStandIn, TellsTheExemptionsAndLoadsThem) {
  Install("exit 0");
  options_.server = "https://192.0.2.10:8443";
  options_.resolver_files = {dir_.WriteFile("resolv.conf", "nameserver 10.0.0.53\n")};
  std::vector<std::string> lines;
  options_.note = [&lines](std::string_view line) { lines.emplace_back(line); };
  const auto policy = testing::MakePolicy({}, {"192.0.2.0/24"});
  ASSERT_TRUE(ApplyNFT(Context(), *policy, options_).ok());
  Exemptions exemptions;
  exemptions.server_host = "192.0.2.10";
  exemptions.server_port = 8443;
  exemptions.server = {*Addr::Parse("192.0.2.10")};
  exemptions.name_servers = {*Addr::Parse("10.0.0.53")};
  EXPECT_EQ(ReadFile(dir_.path() / "stdin"), NftScript(*policy, exemptions));
  EXPECT_EQ(lines, std::vector<std::string>{ExemptionLine(exemptions)});

  // An origin the rules cannot use stops before nft runs.
  std::filesystem::remove(dir_.path() / "stdin");
  options_.server = "ftp://192.0.2.10";
  EXPECT_TRUE(
      ApplyNFT(Context(), *policy, options_).text().starts_with("nftables failed: management server"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "stdin"));
}

TEST_F(NftStandIn, FailuresSayWhatHappened) {
  Install("echo 'Error: Could not process rule: Operation not permitted' >&2; exit 1");
  const Error failed = ApplyNFT(Context(), *testing::MakePolicy(), options_);
  EXPECT_EQ(failed.text(),
            "nftables failed: exit status 1: Error: Could not process rule: Operation not permitted\n");
  EXPECT_TRUE(failed.Is(platform::ErrProcessFailed()));

  Install("sleep 10");
  options_.deadline = 100ms;
  EXPECT_TRUE(ApplyNFT(Context(), *testing::MakePolicy(), options_)
                  .text()
                  .starts_with("nftables failed: context deadline exceeded"));

  options_.nft = dir_.Join("no-such-nft");
  const Error missing = ApplyNFT(Context(), *testing::MakePolicy(), options_);
  EXPECT_TRUE(missing.text().starts_with("nftables failed: " + options_.nft +
                                         " is missing (install the nftables package): "))
      << missing.text();
}

// True when a TCP connection to address:port is made within timeout.
bool Connects(const char* address, uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  // A non-blocking connect is still in progress here; its outcome is SO_ERROR below.
  static_cast<void>(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  pollfd p{fd, POLLOUT, 0};
  int error = -1;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  }
  ::close(fd);
  return error == 0;
}

// What `nft list table inet kesto` prints.
std::string ListTable() {
  std::string out;
  if (FILE* pipe = ::popen("/usr/sbin/nft list table inet kesto 2>&1", "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Runs in a child inside a new network namespace; the exit code names the first check
// that failed (0: all passed, 77: no namespace could be made here).
int InNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  if (std::system("/usr/sbin/ip link set lo up") != 0) return 77;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return 10;
  }
  const uint16_t port = ntohs(addr.sin_port);
  if (!Connects("127.0.0.2", port, 2s)) return 11;  // reachable before any rule

  if (!ApplyNFT(Context(), *testing::MakePolicy({}, {"127.0.0.2/32"})).ok()) return 12;
  if (Connects("127.0.0.2", port, 300ms)) return 13;  // dropped now
  if (!Connects("127.0.0.3", port, 2s)) return 14;    // others still pass
  const std::string first = ListTable();
  if (first.find("127.0.0.2") == std::string::npos) return 15;
  if (first.find("counter packets 0 ") != std::string::npos &&
      first.find("counter packets 1") == std::string::npos &&
      first.find("counter packets 2") == std::string::npos) {
    return 16;  // the drop was counted
  }

  // A second apply replaces the first in one go.
  if (!ApplyNFT(Context(), *testing::MakePolicy({}, {"127.0.0.3/32"})).ok()) return 17;
  const std::string second = ListTable();
  if (second.find("127.0.0.2") != std::string::npos || second.find("127.0.0.3") == std::string::npos)
    return 18;
  if (!Connects("127.0.0.2", port, 2s)) return 19;
  if (Connects("127.0.0.3", port, 300ms)) return 20;
  return 0;
}

// A listener on address:port (port 0: any free one); returns the port, 0 on failure.
uint16_t Listen(const char* address, uint16_t port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  socklen_t length = sizeof addr;
  // The child that owns it exits at the end of the check, which closes it.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// The set blocks the server's and the name server's network; loopback's own source
// address, 127.0.0.1, stays outside it, so what is tested is the accept rules alone.
int InNamespaceWithExemptions(const std::string& resolv_conf) {
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  if (std::system("/usr/sbin/ip link set lo up") != 0) return 77;
  const uint16_t server = Listen("0.0.0.0", 0);
  const uint16_t other = Listen("0.0.0.0", 0);
  if (server == 0 || other == 0 || Listen("0.0.0.0", 53) == 0) return 10;
  ApplyOptions options;
  options.server = "https://127.0.0.2:" + std::to_string(server);
  options.resolver_files = {resolv_conf};
  std::string line;
  options.note = [&line](std::string_view told) { line = told; };
  if (!ApplyNFT(Context(), *testing::MakePolicy({}, {"127.0.0.2/31"}), options).ok()) return 11;
  if (line !=
      "nftables: accepting TCP port " + std::to_string(server) +
          " of the management server 127.0.0.2 (127.0.0.2) and DNS of the name servers 127.0.0.3 before "
          "the drops") {
    return 12;
  }
  if (!Connects("127.0.0.2", server, 2s)) return 13;    // the server's port passes
  if (Connects("127.0.0.2", other, 300ms)) return 14;   // its other ports do not
  if (!Connects("127.0.0.3", 53, 2s)) return 15;        // DNS to the name server passes
  if (Connects("127.0.0.3", server, 300ms)) return 16;  // the rest of its network is dropped
  if (ListTable().find("accept") == std::string::npos) return 17;
  return 0;
}

TEST(RealNft, KeepsTheServerAndTheNameServersReachableInANamespace) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
  TempDir dir;
  const std::string resolv_conf = dir.WriteFile("resolv.conf", "nameserver 127.0.0.3\n");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(InNamespaceWithExemptions(resolv_conf));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed, numbered in InNamespaceWithExemptions";
}

TEST(RealNft, DropsAndCountsInANamespaceAndIsReplacedWhole) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(InNamespace());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed, numbered in InNamespace";
}

}  // namespace
}  // namespace kesto::network
