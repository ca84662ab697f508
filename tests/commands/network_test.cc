// The network commands on a real client's cached definitions: the proxy takes expired ones,
// the native rules refuse them before anything is rendered or run.

#include "commands/network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <string>

#include "scan/state.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace kesto::commands {
namespace {

using namespace std::chrono_literals;

TEST(NetworkCommands, RulesRefuseExpiredDefinitions) {
  testing::TempDir dir;
  scan::StateDir state(dir, -1h);
  // An nft that leaves a mark when it runs.
  const std::string nft = dir.WriteFile("nft", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  ASSERT_EQ(chmod(nft.c_str(), 0755), 0);
  network::ApplyOptions options;
  options.nft = nft;

  std::ostringstream out;
  EXPECT_EQ(RenderNetwork(state.client(), out).text(), "definitions expired");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ApplyNetwork(Context(), state.client(), options).text(), "definitions expired");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("ran")));
}

TEST(NetworkCommands, RulesRenderTheCachedDefinitions) {
  testing::TempDir dir;
  scan::StateDir state(dir);
  model::Definitions cached;
  ASSERT_TRUE(state.client().Definitions(false, cached).ok());
  std::ostringstream out;
  ASSERT_TRUE(RenderNetwork(state.client(), out).ok());
  std::ostringstream expected;
  ASSERT_TRUE(network::RenderRules(cached, expected).ok());
  EXPECT_EQ(out.str(), expected.str());
}

TEST(NetworkCommands, ProxyServesOnExpiredDefinitions) {
  testing::TempDir dir;
  scan::StateDir state(dir, -1h);
  auto [context, cancel] = Context().WithCancel();
  const CancelScope& stop = cancel;  // clang 14 cannot capture a structured binding
  network::ServeOptions options;
  options.on_listening = [&stop](const std::string&) { stop(); };
  std::ostringstream err;
  EXPECT_TRUE(Proxy(context, state.client(), "127.0.0.1:0", err, options).ok());
  EXPECT_EQ(err.str(), "Kesto local proxy: 127.0.0.1:0\n");
}

// The command's refusals are counted like the agent's: the first of a destination is
// recorded at once, the repeats once serving ends, so that a flood fills neither the spool
// nor the journal and every refusal is still counted.
TEST(NetworkCommands, ProxyCountsRepeatedRefusals) {
  testing::TempDir dir;
  scan::StateDir state(dir);
  auto [context, cancel] = Context().WithCancel();
  std::promise<uint16_t> bound;
  network::ServeOptions options;
  options.on_listening = [&bound](const std::string& address) {
    bound.set_value(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  };
  std::ostringstream err;
  auto served = std::async(std::launch::async, [&, ctx = context] {
    return Proxy(ctx, state.client(), "127.0.0.1:0", err, options);
  });
  const uint16_t port = bound.get_future().get();
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) {
    const int fd = testing::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET http://203.0.113.7:8000/ HTTP/1.1\r\nHost: 203.0.113.7:8000\r\n"
        "Connection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buffer[256];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  cancel();
  ASSERT_TRUE(served.get().ok()) << err.str();

  std::vector<std::string> seen;
  for (const model::Event& event : state.Journal()) {
    if (event.type == "network_block") seen.push_back(event.action + " " + event.detail);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"blocked 203.0.113.7: port not allowed",
                                            "repeated 49 more within 1m0s: 203.0.113.7: port not allowed"}));
}

TEST(NetworkCommands, ProxyNeedsDefinitions) {
  testing::TempDir dir;
  scan::StateDir state(dir);
  std::filesystem::remove(state.path() + "/definitions.json");
  std::ostringstream err;
  const Error error = Proxy(Context(), state.client(), "127.0.0.1:0", err);
  EXPECT_TRUE(error.IsNotFound()) << error.text();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kesto::commands
