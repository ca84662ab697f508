/*
 * Exercises the three entry points that turn definitions into network blocking: RenderRules,
 * ApplyRules and RunProxy. Each builds a policy from the definitions first, and a bad one must
 * stop all three with the same error and no output. The apply test pipes the rules into a shell
 * script in place of nft. The proxy tests run RunProxy on another thread, learn the bound address
 * from on_listening, talk to it over a socket and then cancel the context to get its result.
 */
#include "network/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "network/proxy/internal/asio.h"
#include "network/proxy_harness.h"
#include "network/rules/render.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kesto::network {
namespace {

TEST(RenderRules, WritesTheRuleSetUnchanged) {
  model::Definitions definitions;
  definitions.blocked_networks = {"10.0.0.0/8", "2001:db8::/32"};
  std::ostringstream out;
  ASSERT_TRUE(RenderRules(definitions, out).ok());
  // The expected text takes the direct path through MakePolicy and RenderNFT, so this checks that
  // RenderRules adds and drops nothing; the wording itself is the renderer test's matter.
  EXPECT_EQ(out.str(), RenderNFT(*testing::MakePolicy({}, definitions.blocked_networks)));
}

// Which definitions each command loads (expired ones or not) is the commands layer's,
// tested there with a real client.
TEST(NetworkRuns, PolicyErrorsEndTheRunBeforeAnything) {
  model::Definitions bad;
  bad.blocked_networks = {"10.0.0.0"};

  std::ostringstream out;
  const Error policy_error = RenderRules(bad, out);
  EXPECT_FALSE(policy_error.ok());
  EXPECT_NE(policy_error.text().find("10.0.0.0"), std::string::npos) << policy_error.text();
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ApplyRules(Context(), bad).text(), policy_error.text());
  std::ostringstream err;
  EXPECT_EQ(RunProxy(Context(), "127.0.0.1:0", bad, nullptr, err).text(), policy_error.text());
  EXPECT_EQ(err.str(), "");  // nothing announced before the policy exists
}

TEST(ApplyRules, AppliesThroughNftables) {
  kesto::testing::TempDir dir;
  // The script copies its standard input to a file beside itself, found through $0. The test can
  // then read what was piped to nft, and the machine's own rules stay untouched.
  const std::string path = dir.WriteFile("nft", "#!/bin/sh\ncat > \"$(dirname \"$0\")/stdin\"\n");
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  model::Definitions definitions;
  definitions.blocked_networks = {"198.51.100.0/24"};
  ApplyOptions options;
  options.nft = path;
  ASSERT_TRUE(ApplyRules(Context(), definitions, options).ok());
  const std::string script = kesto::testing::ReadFile(dir.path() / "stdin");
  EXPECT_NE(script.find("elements = { 198.51.100.0/24 }"), std::string::npos) << script;
}

TEST(RunProxy, AnnouncesServesRecordsRefusalsAndStopsCleanly) {
  model::Definitions definitions;
  definitions.blocked_domains = {"blocked.example"};
  // Guards events and fail_recording: the recorder runs on behalf of the proxy while the test
  // thread flips the flag.
  std::mutex mu;
  std::vector<model::Event> events;
  bool fail_recording = false;
  const RecordEvent record = [&](const model::Event& event) {
    std::lock_guard lock(mu);
    events.push_back(event);
    // The event is stored before the failure is returned, so the refusal whose recording fails
    // still counts among the two events checked at the end.
    return fail_recording ? Error::Message("event spool full; local event journal retained") : Error();
  };

  auto [context, cancel] = Context().WithCancel();
  const Context& ctx = context;  // clang 14 cannot capture a structured binding
  std::ostringstream err;
  std::promise<std::string> bound;
  ServeOptions options;
  options.on_listening = [&bound](const std::string& address) { bound.set_value(address); };
  // The task holds references to the locals above, so it has to finish before they go out of
  // scope; done.get() below waits for that.
  std::future<Error> done = std::async(
      std::launch::async, [&] { return RunProxy(ctx, "127.0.0.1:0", definitions, record, err, options); });
  const std::string address = bound.get_future().get();
  // The message repeats the listen address as it was given, port 0 included. The port to connect
  // to comes from on_listening.
  EXPECT_EQ(err.str(), "Kesto local proxy: 127.0.0.1:0\n");  // said by the time it listens

  {
    testing::RawClient client(address);
    ASSERT_TRUE(client.Send("CONNECT www.blocked.example:443 HTTP/1.1\r\n\r\n"));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 403);
    {
      std::lock_guard lock(mu);
      // Set between the two requests, once the first response has been read, so the first event is
      // recorded without error and the second is not.
      fail_recording = true;
    }
    // A failure to record is reported, and the request is refused all the same.
    ASSERT_TRUE(client.Send("CONNECT nohost HTTP/1.1\r\n\r\n"));
    const auto second = client.ReadResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result_int(), 403);
  }
  cancel();
  // Waiting for the result also ends the other thread's use of events and err, which is why both
  // are read below without the lock.
  EXPECT_TRUE(done.get().ok());

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "network_block");
  EXPECT_EQ(events[0].action, "blocked");
  EXPECT_EQ(events[0].detail, "www.blocked.example: blocked domain or IP");
  // "nohost" has no port, so no host was split off and the detail starts with the colon that would
  // follow it.
  EXPECT_EQ(events[1].detail, ": host:port required");
  EXPECT_EQ(err.str(), "Kesto local proxy: 127.0.0.1:0\nevent spool full; local event journal retained\n");
}

// The announcement means the port is bound: a refused address or a port that someone
// else holds announces nothing.
TEST(RunProxy, AnnouncesNothingWhenItCannotListen) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor keeps it held until the test ends,
  // so the second case is certain to collide.
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string occupied = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string listen;
    bool not_loopback;
  };
  // The name "localhost" is refused as not loopback, so a literal address is needed. The occupied
  // port passes that check and fails later with a different error.
  for (const Case& c : {Case{"localhost:18097", true}, Case{occupied, false}}) {
    SCOPED_TRACE(c.listen);
    std::ostringstream err;
    bool listening = false;
    ServeOptions options;
    options.on_listening = [&listening](const std::string&) { listening = true; };
    const Error error = RunProxy(Context(), c.listen, model::Definitions{}, nullptr, err, options);
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.Is(ErrNotLoopback()), c.not_loopback) << error.text();
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(listening);
  }
}

}  // namespace
}  // namespace kesto::network
