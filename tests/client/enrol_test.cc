// Enrolment of a state directory against the real local server.

#include "client/enrol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "helpers.h"
#include "support/loopback_server.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::client {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::ReadFile;
using testing::TempDir;

// Enrols state directories with local servers and checks the returned configuration, the
// config.json written and the requests the server recorded. Each test starts a server with the
// options it needs, For joins its origin to the fixture's trusted keys and an optional code, and
// Enrol obtains the token and saves the result. Later steps reopen the directory with Client::Open
// to show that the saved file alone is enough. Refusals are matched by exact text and must leave
// config.json absent or unchanged. An empty code here lets a device enrol without one.
LoopbackServer::Options WithTokens(std::string code = "") {
  LoopbackServer::Options options;
  options.require_tokens = true;
  options.enrolment_code = std::move(code);
  return options;
}

class EnrolTest : public ::testing::Test {
 protected:
  // The server is a parameter, not a fixture member, because tests need different options and one
  // of them needs two servers.
  Enrolment For(const LoopbackServer& server, std::string code = "") const {
    return Enrolment{server.origin(), keys_.trust(), std::move(code)};
  }
  std::string ConfigPath() const { return (state_.path() / "config.json").string(); }

  // One directory serves the whole test, so a second Enrol finds the configuration left by the
  // first. Tests that need a clean start per case create their own.
  TempDir state_;
  testing::TrustKeys keys_;
};

TEST_F(EnrolTest, WritesAConfigurationThatOpensAndIsAccepted) {
  LoopbackServer server(WithTokens());
  // Gives the request at the end something to fetch; without this file the server answers 404.
  server.dir().WriteFile("definitions.json", R"({"payload":"e30=","signature":"AA=="})");
  Enrolment enrolment = For(server);
  // A trailing slash is accepted and dropped: the saved server must equal the bare origin.
  enrolment.server += "/";
  auto config = Enrol(Context(), state_.path().string(), enrolment);
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(config->server, server.origin());
  EXPECT_TRUE(IsDeviceID(config->device_id)) << config->device_id;
  EXPECT_FALSE(config->token.empty());
  EXPECT_EQ(config->trust.updates, keys_.trust().updates);
  EXPECT_EQ(config->trust.licenses, keys_.trust().licenses);

  struct stat st {};
  ASSERT_EQ(stat(ConfigPath().c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, because it holds
  // the bearer token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto opened = Client::Open(state_.path().string());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ((*opened)->config().device_id, config->device_id);
  // This server demands tokens, so success shows that the token read back from the file is the one
  // it issued.
  Error err = (*opened)->Request(Context(), "GET", "/v1/definitions", nullptr, nullptr);
  EXPECT_TRUE(err.ok()) << err.text();
}

// Both enrolments use the same state directory. The second reads the device ID from the existing
// config.json and replaces the server and the token.
TEST_F(EnrolTest, DeviceIDIsKeptWhenEnrolledAgain) {
  LoopbackServer first(WithTokens());
  LoopbackServer second(WithTokens());
  auto one = Enrol(Context(), state_.path().string(), For(first));
  ASSERT_TRUE(one.ok()) << one.error().text();
  auto two = Enrol(Context(), state_.path().string(), For(second));
  ASSERT_TRUE(two.ok()) << two.error().text();
  EXPECT_EQ(two->device_id, one->device_id);
  EXPECT_EQ(two->server, second.origin());
  EXPECT_NE(two->token, one->token);

  // The device ID travels with the request for the token.
  const auto served = second.served();
  // The second server sees a single request, so the ID reaches it in the enrolment itself and not
  // in a later call.
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].request.body, R"({"device_id":")" + one->device_id + R"("})");
}

TEST_F(EnrolTest, NoTokenWhereTheServerNeedsNone) {
  LoopbackServer server;
  auto config = Enrol(Context(), state_.path().string(), For(server));
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(config->token, "");
  auto opened = Client::Open(state_.path().string());
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE((*opened)->Request(Context(), "POST", "/v1/events", std::vector<model::Event>{}, nullptr).ok());
  // The header must be missing altogether, not sent as Bearer with an empty token.
  EXPECT_TRUE(server.served().back().request.HeaderValues("Authorization").empty());
}

// A server without the enrolment endpoint (404, or 405 where the path exists for other
// methods) issues no tokens: the device is configured without one and the report says so.
TEST_F(EnrolTest, NoTokenWhereTheServerHasNoEnrolment) {
  for (int status : {404, 405}) {
    SCOPED_TRACE(status);
    TempDir state;
    LoopbackServer::Options options;
    // Without the endpoint the server answers 404 by itself; the route added below turns that into
    // 405 for the second round.
    options.enrolment = false;
    LoopbackServer server(options);
    if (status == 405) {
      server.Route("/v1/enrol", [](const tools::ServerRequest&) {
        return tools::ServerResponse::Problem(405, "GET only");
      });
    }
    EnrolReport report;
    auto config = Enrol(Context(), state.path().string(), For(server), &report);
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ(config->token, "");
    EXPECT_EQ(report.without_enrolment_status, status);
    EXPECT_EQ(report.Notice(), "the server has no enrolment endpoint (POST /v1/enrol answered HTTP " +
                                   std::to_string(status) +
                                   "): this device is configured without a bearer token");
    // An empty token must not stop the saved configuration from opening.
    auto opened = Client::Open(state.path().string());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ((*opened)->config().device_id, config->device_id);
  }
  // The contrast: this server has the endpoint but hands out an empty token, so the status stays 0
  // and there is no notice.
  LoopbackServer server;
  EnrolReport report;
  ASSERT_TRUE(Enrol(Context(), state_.path().string(), For(server), &report).ok());
  EXPECT_EQ(report.without_enrolment_status, 0)
      << "a server that enrols with an empty token has the endpoint";
  EXPECT_EQ(report.Notice(), "");
}

TEST_F(EnrolTest, EnrolmentCodeIsTheCredentialOfTheRequest) {
  LoopbackServer server(WithTokens("orchard-7"));
  struct Case {
    std::string code;
    std::string want;
  };
  const Case cases[] = {
      {"", "enrol: server rejected /v1/enrol: HTTP 401"},
      {"orchard-8", "enrol: server rejected /v1/enrol: HTTP 401"},
      {"orchard-7", ""},
  };
  // The order matters, as the cases share a state directory: the two refusals come first, so
  // config.json must not exist until the right code is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto config = Enrol(Context(), state_.path().string(), For(server, c.code));
    // A successful result has an empty error text, so one comparison covers both outcomes.
    EXPECT_EQ(config.error().text(), c.want);
    EXPECT_EQ(fs::exists(ConfigPath()), c.want.empty());
  }
  EXPECT_EQ(server.served().back().request.HeaderValues("Authorization"),
            std::vector<std::string>{"Bearer orchard-7"});
}

TEST_F(EnrolTest, TokensThatCannotTravelInOneHeaderLineAreRefused) {
  // The token is sent as "Authorization: Bearer <token>" by every later request; a line
  // break in it would let the server write headers of its choosing into them.
  LoopbackServer server;
  // Here the line break is real characters, while the raw string below holds JSON escapes that
  // become the same characters once the client decodes the body.
  const std::string token = "abc\r\nX-Injected: 1";
  server.Route(std::string(kEnrolPath), [&](const tools::ServerRequest&) {
    tools::ServerResponse response;
    response.body = R"({"token":"abc\r\nX-Injected: 1"})";
    return response;
  });
  auto config = Enrol(Context(), state_.path().string(), For(server));
  EXPECT_EQ(config.error().text(), "enrol: invalid bearer token");
  EXPECT_FALSE(fs::exists(ConfigPath()));

  // Nor does a configuration that holds such a token open, nor is such a code sent.
  struct Case {
    std::string name;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"a line break", token, "invalid bearer token"},
      {"a tab", "abc\tdef", "invalid bearer token"},
      {"a delete", "abc\x7f", "invalid bearer token"},
      {"printable text", "abc.DEF-123_~+/=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server, the device ID of 64 hex digits and the keys are all valid, so the token alone
    // decides the result.
    const Config bad{server.origin(), std::string(64, 'a'), c.token, keys_.trust()};
    EXPECT_EQ(ValidateConfig(bad).text(), c.want);
    EXPECT_EQ(Client::New(state_.path().string(), bad).ok(), c.want.empty());
  }
  // Now the bad text is the enrolment code, which would travel in the same header. It is refused
  // before any request, so the count below is still the 1 left by the first Enrol.
  auto coded = Enrol(Context(), state_.path().string(), For(server, token));
  EXPECT_EQ(coded.error().text(), "invalid bearer token");
  EXPECT_EQ(server.CountFor(kEnrolPath), 1u);  // the code never went out
  EXPECT_FALSE(fs::exists(ConfigPath()));
}

TEST_F(EnrolTest, RefusalsWriteNothing) {
  LoopbackServer server(WithTokens());
  // The update key fills both roles, which must be held by different keys.
  const secure::Trust same{keys_.trust().updates, keys_.trust().updates};
  struct Case {
    std::string name;
    Enrolment enrolment;
    std::string existing;  // config.json before, if any
    std::string want;
  };
  // Each entry has a single fault and is otherwise usable, so the expected text points at the
  // check that caught it.
  const Case cases[] = {
      {"plain HTTP off loopback", Enrolment{"http://10.0.0.5", keys_.trust(), ""}, "",
       "HTTP allowed only on loopback; use HTTPS"},
      {"an origin with a path", Enrolment{server.origin() + "/v1", keys_.trust(), ""}, "",
       "server must be an HTTPS origin without credentials, path or query"},
      {"one key for both roles", Enrolment{server.origin(), same, ""}, "",
       "license and update signing keys must be separate"},
      {"an existing configuration that does not decode", For(server), "{",
       "read existing client configuration: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    // An empty string means no file at all, not an empty file.
    if (!c.existing.empty()) state.WriteFile("config.json", c.existing);
    auto config = Enrol(Context(), state.path().string(), c.enrolment);
    EXPECT_EQ(config.error().text(), c.want);
    if (c.existing.empty()) {
      EXPECT_FALSE(fs::exists(state.path() / "config.json"));
    } else {
      // A file that cannot be decoded is kept byte for byte, not overwritten with a new device ID.
      EXPECT_EQ(ReadFile(state.path() / "config.json"), c.existing);
    }
  }
  // The checks run before any traffic. The first case names another host, so this speaks for the
  // three that point at this server.
  EXPECT_TRUE(server.served().empty());
}

}  // namespace
}  // namespace kesto::client
