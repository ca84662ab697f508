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
#include <string>

#include "network/rules/apply.h"
#include "platform/process.h"
#include "network/proxy_harness.h"
#include "network/rules/render.h"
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

class NftStandIn : public ::testing::Test {
 protected:
  // A stand-in nft that records its arguments and standard input, then runs tail.
  void Install(const std::string& tail) {
    options_.nft = dir_.WriteFile("nft", "#!/bin/sh\n"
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

TEST_F(NftStandIn, FailuresSayWhatHappened) {
  Install("echo 'Error: Could not process rule: Operation not permitted' >&2; exit 1");
  const Error failed = ApplyNFT(Context(), *testing::MakePolicy(), options_);
  EXPECT_EQ(failed.text(), "nftables failed: exit status 1: Error: Could not process rule: Operation not permitted\n");
  EXPECT_TRUE(failed.Is(platform::ErrProcessFailed()));

  Install("sleep 10");
  options_.deadline = 100ms;
  EXPECT_TRUE(ApplyNFT(Context(), *testing::MakePolicy(), options_).text().starts_with("nftables failed: context deadline exceeded"));

  options_.nft = dir_.Join("no-such-nft");
  const Error missing = ApplyNFT(Context(), *testing::MakePolicy(), options_);
  EXPECT_TRUE(missing.text().starts_with("nftables failed: " + options_.nft + " is missing (install the nftables package): "))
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
  if (Connects("127.0.0.2", port, 300ms)) return 13;   // dropped now
  if (!Connects("127.0.0.3", port, 2s)) return 14;     // others still pass
  const std::string first = ListTable();
  if (first.find("127.0.0.2") == std::string::npos) return 15;
  if (first.find("counter packets 0 ") != std::string::npos &&
      first.find("counter packets 1") == std::string::npos && first.find("counter packets 2") == std::string::npos) {
    return 16;  // the drop was counted
  }

  // A second apply replaces the first in one go.
  if (!ApplyNFT(Context(), *testing::MakePolicy({}, {"127.0.0.3/32"})).ok()) return 17;
  const std::string second = ListTable();
  if (second.find("127.0.0.2") != std::string::npos || second.find("127.0.0.3") == std::string::npos) return 18;
  if (!Connects("127.0.0.2", port, 2s)) return 19;
  if (Connects("127.0.0.3", port, 300ms)) return 20;
  return 0;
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
