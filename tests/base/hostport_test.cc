/*
 * Checks how host:port text is split and joined again, how a port number is read, and which
 * addresses count as loopback. Each test walks a table of inputs, and SCOPED_TRACE names the
 * current one when a check fails. The tests share no state, so a row can be added to one table
 * without touching the others.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace kesto {
namespace {

TEST(HostPort, SplitsAndJoinsTheUsualForms) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;  // when ok
    std::string port;
  };
  // An IPv6 host needs brackets, since in ::1:80 nothing tells which colon starts the port. An
  // empty host or port is accepted as long as the colon is there.
  const std::vector<Case> cases = {
      {"127.0.0.1:3310", true, "127.0.0.1", "3310"},
      {"[::1]:443", true, "::1", "443"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"example.com:", true, "example.com", ""},
      {":80", true, "", "80"},
      {"example.com", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]80", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"ab:8]0", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<HostPort> split = SplitHostPort(c.text);
    // Fatal, because the lines below read the host and port out of the result.
    ASSERT_EQ(split.ok(), c.ok) << split.error().text();
    if (!c.ok) continue;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
    // The host is held without brackets, so joining has to put them back: ::1 and 443 give
    // [::1]:443.
    EXPECT_EQ(JoinHostPort(split->host, split->port), c.text) << "joining gives the text back";
  }
}

TEST(HostPort, PortsAreFiveDigitsAtMost65535) {
  // {} means no port at all, which differs from the valid port 0. Leading zeros count as digits:
  // 00080 is 80, while the six digits of 123456 are refused.
  const std::vector<std::pair<std::string, std::optional<uint16_t>>> cases = {
      {"0", 0},       {"80", 80},  {"65535", 65535}, {"00080", 80}, {"65536", {}}, {"", {}},
      {"123456", {}}, {"+80", {}}, {"8 0", {}},      {"-1", {}},    {"0x50", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParsePort(text), want);
  }
}

// One answer for every listener and client: the IPv4 loopback block, ::1, and the IPv4
// loopback block written in IPv4-mapped form.
TEST(HostPort, LoopbackAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.0.0.0", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.200.3.4", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"::", false},
      {"::2", false},
      {"::ffff:128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"64:ff9b::7f00:1", false},
      {"1::1", false},
      {"::1:0:0:1", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto address = boost::asio::ip::make_address(text);
    const bool got = address.is_v4() ? IsLoopbackAddress(address.to_v4().to_bytes())
                                     : IsLoopbackAddress(address.to_v6().to_bytes());
    EXPECT_EQ(got, want);
  }
  // The first byte is 127, so a check that looked at it without the length would accept this.
  EXPECT_FALSE(IsLoopbackAddress(std::array<uint8_t, 5>{127, 0, 0, 0, 1})) << "not an address length";
  EXPECT_FALSE(IsLoopbackAddress(std::span<const uint8_t>()));
}

}  // namespace
}  // namespace kesto
