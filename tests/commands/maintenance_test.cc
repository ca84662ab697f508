// The maintenance permit commands as an operator runs them; the agent's poll is the
// client's, called from the test.

#include <chrono>
#include <filesystem>

#include "base/time.h"
#include "kesto_run.h"

namespace kesto::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Finished;

// Permits are signed with the test's license key for the configured device and handed to kesto as
// files. The host name ends in the reserved .invalid domain, which never resolves, so these
// commands have to work without a server.
class MaintenanceCommands : public KestoCommand {
 protected:
  void SetUp() override { Configure("https://kesto.invalid"); }

  // Returns the path of a new permit, valid for ten minutes from now. Each call draws a new random
  // value and a new file name (permit-1.json, then permit-2.json), so using up one permit leaves
  // the others fresh.
  std::string PermitFile(const std::string& action) {
    const Time now = Time::Now();
    const model::Maintenance permit{secure::Random().value(), config_.device_id, action, now, now.Add(10min)};
    auto text = json::Encode(keys_.licenses.SealRecord("maintenance", permit), json::Style::kIndented);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_TRUE(text.ok());
    return scratch_.WriteFile("permit-" + std::to_string(++permits_) + ".json", *text + "\n");
  }

  int permits_ = 0;
};

// The uninstall commands with the removal script shipped beside kesto, which asks kesto to
// verify and consume the permit.
TEST_F(MaintenanceCommands, UninstallNeedsAFreshSignedPermit) {
  // Never set up: removal needs no permit.
  Finished f = Kesto({"authorize-uninstall"});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out + f.err, "");

  // With this file present the directory counts as set up, and from here on removal asks for a
  // permit.
  state_.WriteFile("ready", "signed installation configured\n");
  const std::string permit = PermitFile("uninstall");
  f = Kesto({"prepare-uninstall", "--permit", permit});
  ASSERT_EQ(f.code, 0) << f.err;
  // Preparing stores a copy of the permit but does not use it up: the authorization below succeeds
  // with the same one.
  EXPECT_EQ(testing::ReadFile(state_.path() / "uninstall-permit.json"), testing::ReadFile(permit));

  f = Kesto({"authorize-uninstall", "--permit", permit});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out + f.err, "");

  // Used once; a stop permit is not an uninstall permit.
  for (const std::string& refused : {permit, PermitFile("stop")}) {
    // The first permit was consumed above; the second is fresh and correctly signed, but for
    // another action.
    f = Kesto({"authorize-uninstall", "--permit", refused});
    EXPECT_EQ(f.code, 2);
    // Only the start and the end of the message are fixed; the reason between them differs for the
    // two permits.
    EXPECT_TRUE(f.err.starts_with("удаление не разрешено: ")) << f.err;
    EXPECT_TRUE(f.err.ends_with(" (exit status 2)\n")) << f.err;
  }
}

// Follows one stop permit through its three steps: the operator's request, the agent's poll that
// accepts it, and the operator's confirmation. The order matters, as confirming succeeds only
// after the poll.
TEST_F(MaintenanceCommands, RequestProcessConfirm) {
  const std::string permit = PermitFile("stop");
  Finished f = Kesto({"maintenance-request", "--permit", permit, "--action", "stop"});
  ASSERT_EQ(f.code, 0) << f.err;
  // The output is the request ID of 64 characters and a newline, 65 in all.
  ASSERT_EQ(f.out.size(), 65u);
  const std::string id = f.out.substr(0, 64);
  EXPECT_EQ(f.out.back(), '\n');

  // Before the poll there is no marker for the permit, and confirming fails on opening it. The
  // marker's file name is left open by checking both ends of the message.
  const std::string marker_error = "open " + Data() + "/used-permits/";
  f = Kesto({"maintenance-confirm", "--permit", permit, "--action", "stop", "--request-id", id});
  EXPECT_EQ(f.code, 2);
  EXPECT_TRUE(f.err.starts_with(marker_error) && f.err.ends_with(": no such file or directory\n")) << f.err;

  // The agent's poll.
  auto agent = client::Client::Open(Data());
  // A client in the test's own process, opened on the same state directory, takes the agent's
  // place; the two sides meet only through files there.
  ASSERT_TRUE(agent.ok());
  auto action = (*agent)->ProcessMaintenance();
  ASSERT_TRUE(action.ok()) << action.error().text();
  EXPECT_EQ(*action, "stop");

  // Confirming only checks the result and consumes nothing, so an operator may repeat it.
  for (int twice = 0; twice < 2; ++twice) {
    f = Kesto({"maintenance-confirm", "--permit", permit, "--action", "stop", "--request-id", id});
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out + f.err, "");
  }
  // Permit and action are the ones just confirmed, so the malformed ID alone causes the refusal.
  f = Kesto({"maintenance-confirm", "--permit", permit, "--action", "stop", "--request-id", "short"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "request ID required\n");
}

TEST_F(MaintenanceCommands, VerifyConsumesOnce) {
  const std::string permit = PermitFile("uninstall");
  Finished f = Kesto({"maintenance-verify", "--permit", permit, "--action", "uninstall"});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out + f.err, "");
  f = Kesto({"maintenance-verify", "--permit", permit, "--action", "uninstall"});
  EXPECT_EQ(f.code, 2);
  // The marker's existence is what records the use: a second verify finds the file already there
  // and is refused, although the permit has not expired.
  EXPECT_TRUE(
      f.err.starts_with("permit already used or cannot be recorded: open " + Data() + "/used-permits/"))
      << f.err;
  EXPECT_TRUE(f.err.ends_with(": file exists\n")) << f.err;
}

TEST_F(MaintenanceCommands, BadInputGetsAClearError) {
  const std::string permit = PermitFile("stop");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Actions are matched by exact case, so "Stop" fails just as a missing action does. The permit
  // is a valid one for "stop", which leaves the requested action as the only mismatch in the
  // "uninstall" case.
  const Case cases[] = {
      {{"maintenance-verify", "--action", "stop"}, "--permit required\n"},
      {{"maintenance-request", "--action", "stop"}, "--permit required\n"},
      {{"maintenance-request", "--permit", permit, "--action", "Stop"}, "invalid maintenance action\n"},
      {{"maintenance-verify", "--permit", permit}, "invalid maintenance action\n"},
      {{"maintenance-request", "--permit", permit, "--action", "uninstall"},
       "maintenance permit invalid, expired or for a different device/action\n"},
      {{"maintenance-verify", "--permit", scratch_.Join("missing.json"), "--action", "stop"},
       "open " + scratch_.Join("missing.json") + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Finished f = Kesto(c.args);
    EXPECT_EQ(f.code, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, c.err);
  }
  // Checked after all the cases: none of the refusals may queue a request or mark the shared
  // permit as used.
  EXPECT_FALSE(fs::exists(state_.path() / "pending-maintenance.json"));
  EXPECT_FALSE(fs::exists(state_.path() / "used-permits"));
}

}  // namespace
}  // namespace kesto::commands
