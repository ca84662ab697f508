// Maintenance permits: acceptance, single use, staging, the agent's poll and confirmation.

#include "state/permits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/time.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "secure/files.h"
#include "support/settable_clock.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

constexpr char kInvalidPermit[] = "maintenance permit invalid, expired or for a different device/action";
constexpr char kNotConsumed[] = "service did not consume this maintenance request";

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override { maintenance_ = MakePermits(nullptr); }

  // The permits of the state directory for this device; files: null for the system's.
  std::unique_ptr<Permits> MakePermits(platform::FileSystem* files) {
    return std::make_unique<Permits>(state_.path().string(), keys_.trust().licenses, device_,
                                     clock_.AsFunction(),
                                     files != nullptr ? *files : platform::SystemFileSystem());
  }

  model::Maintenance Permit(std::string action = "stop", std::chrono::nanoseconds lifetime = 10min) const {
    const Time now = clock_.Get();
    return model::Maintenance{secure::Random().value(), device_, std::move(action), now, now.Add(lifetime)};
  }

  // Writes the permit, signed by signer (the administration key by default), to a new file.
  std::string PermitFile(const model::Maintenance& permit, const testing::Signer* signer = nullptr) {
    auto text = json::Encode((signer != nullptr ? *signer : keys_.licenses).SealRecord("maintenance", permit),
                             json::Style::kIndented);
    EXPECT_TRUE(text.ok());
    return scratch_.WriteFile("permit-" + std::to_string(++permits_) + ".json", *text + "\n");
  }

  fs::path Marker(const model::Maintenance& permit) const {
    return state_.path() / "used-permits" / secure::Hash(permit.id);
  }
  fs::path Pending() const { return state_.path() / "pending-maintenance.json"; }

  TempDir state_;
  TempDir scratch_;
  testing::TrustKeys keys_;
  testing::SettableClock clock_;
  const std::string device_ = secure::Random().value();
  std::unique_ptr<Permits> maintenance_;
  int permits_ = 0;
};

TEST_F(MaintenanceTest, AcceptanceTable) {
  const Time now = clock_.Get();
  auto with = [&](auto change) {
    model::Maintenance permit = Permit();
    change(permit);
    return permit;
  };
  struct Case {
    std::string name;
    model::Maintenance permit;
    std::string action;
    std::string want;  // empty: accepted (and consumed)
    const testing::Signer* signer = nullptr;
  };
  const Case cases[] = {
      {"valid for exactly 15 minutes", Permit("stop", 15min), "stop", ""},
      {"valid for 15 minutes and one second", Permit("stop", 15min + 1s), "stop", kInvalidPermit},
      {"uninstall", Permit("uninstall"), "uninstall", ""},
      {"issued 59 seconds ahead", with([&](auto& p) {
         p.issued = now.Add(59s);
         p.expires = p.issued.Add(5min);
       }),
       "stop", ""},
      {"issued 61 seconds ahead", with([&](auto& p) {
         p.issued = now.Add(61s);
         p.expires = p.issued.Add(5min);
       }),
       "stop", kInvalidPermit},
      {"Stop with a capital S", Permit(), "Stop", "invalid maintenance action"},
      {"an unknown action", Permit(), "reboot", "invalid maintenance action"},
      {"another device", with([](auto& p) { p.device_id = secure::Random().value(); }), "stop",
       kInvalidPermit},
      {"an empty ID", with([](auto& p) { p.id.clear(); }), "stop", kInvalidPermit},
      {"a permit for the other action", Permit("uninstall"), "stop", kInvalidPermit},
      {"expiring exactly now", with([&](auto& p) {
         p.issued = now.Add(-5min);
         p.expires = now;
       }),
       "stop", kInvalidPermit},
      {"expiry equal to issue", with([&](auto& p) { p.expires = p.issued; }), "stop", kInvalidPermit},
      {"no issue time", with([](auto& p) { p.issued = Time(); }), "stop", kInvalidPermit},
      {"no expiry", with([](auto& p) { p.expires = Time(); }), "stop", kInvalidPermit},
      {"issued and expiring in the year 9999", with([](auto& p) {
         p.issued = Time::FromUnix(253402297000);
         p.expires = p.issued.Add(1min);
       }),
       "stop", kInvalidPermit},
      {"signed with the update key", Permit(), "stop", "signature verification failed", &keys_.updates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = maintenance_->Consume(PermitFile(c.permit, c.signer), c.action);
    EXPECT_EQ(err.text(), c.want);
    if (!c.permit.id.empty()) {
      EXPECT_EQ(fs::exists(Marker(c.permit)), c.want.empty());
    }
  }
}

TEST_F(MaintenanceTest, TheActionIsCheckedBeforeAnySignatureWork) {
  const std::string garbage = scratch_.WriteFile("garbage.json", R"({"payload":"e30=","signature":"AA=="})");
  EXPECT_EQ(maintenance_->Consume(garbage, "Stop").text(), "invalid maintenance action");
  EXPECT_EQ(maintenance_->Stage(garbage, "").error().text(), "invalid maintenance action");
  EXPECT_EQ(maintenance_->Consume(garbage, "stop").text(), "signature verification failed");
}

TEST_F(MaintenanceTest, APermitIsUsedOnceAndItsReceiptSaysHow) {
  const model::Maintenance permit = Permit();
  const std::string path = PermitFile(permit);
  ASSERT_TRUE(maintenance_->Consume(path, "stop").ok());

  auto dir = platform::StatNoFollow((state_.path() / "used-permits").string());
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->mode & 0777, 0700u);
  auto marker = platform::StatNoFollow(Marker(permit).string());
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(marker->mode & 0777, 0600u);
  auto consumed_at = FormatRFC3339(clock_.Get());
  ASSERT_TRUE(consumed_at.ok());
  auto permit_json = json::Encode(permit);
  ASSERT_TRUE(permit_json.ok());
  EXPECT_EQ(ReadFile(Marker(permit)),
            R"({"permit":)" + *permit_json + R"(,"request_id":"","consumed_at":")" + *consumed_at + R"("})");

  const Error again = maintenance_->Consume(path, "stop");
  EXPECT_TRUE(again.text().starts_with("permit already used or cannot be recorded: ")) << again.text();
  // The marker is keyed by the ID alone: another permit with the same ID is used too.
  model::Maintenance same_id = Permit("stop", 5min);
  same_id.id = permit.id;
  EXPECT_TRUE(maintenance_->Consume(PermitFile(same_id), "stop").text().starts_with("permit already used"));
}

TEST_F(MaintenanceTest, OfTwoThreadsConsumingOnePermitExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string path = PermitFile(Permit());
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    auto consume = [&] {
      while (!go.load()) std::this_thread::yield();
      if (maintenance_->Consume(path, "stop").ok()) ++wins;
    };
    std::thread a(consume), b(consume);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(wins.load(), 1);
  }
}

TEST_F(MaintenanceTest, AMarkerWhoseWriteFailedStillCountsAsUsed) {
  const std::string path = PermitFile(Permit());
  platform::FaultFileSystem faults;
  faults.Fail(platform::FaultFileSystem::Op::kWrite, ENOSPC);
  EXPECT_EQ(MakePermits(&faults)->Consume(path, "stop").system_code(), ENOSPC);
  EXPECT_TRUE(maintenance_->Consume(path, "stop").text().starts_with("permit already used"));
}

TEST_F(MaintenanceTest, StagedRequestProcessedAndConfirmed) {
  const model::Maintenance permit = Permit();
  const std::string path = PermitFile(permit);
  auto id = maintenance_->Stage(path, "stop");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->size(), 64u);
  MaintenanceRequest staged;
  ASSERT_TRUE(json::Decode(ReadFile(Pending()), staged).ok());
  EXPECT_EQ(staged.request_id, *id);
  EXPECT_EQ(staged.action, "stop");

  // Before the agent's poll: the marker's not-found error.
  EXPECT_TRUE(maintenance_->Confirm(path, "stop", *id).IsNotFound());

  auto processed = maintenance_->Process();
  ASSERT_TRUE(processed.ok()) << processed.error().text();
  EXPECT_EQ(*processed, "stop");
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_TRUE(maintenance_->Process().error().IsNotFound()) << "nothing staged: the idle case";
  for (const auto& entry : fs::directory_iterator(state_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kesto-")) << "the taken request is removed";
  }

  EXPECT_TRUE(maintenance_->Confirm(path, "stop", *id).ok());
  EXPECT_TRUE(maintenance_->Confirm(path, "stop", *id).ok()) << "confirmation can be repeated";
  EXPECT_EQ(maintenance_->Confirm(path, "stop", secure::Random().value()).text(), kNotConsumed);
  EXPECT_EQ(maintenance_->Confirm(path, "stop", id->substr(1)).text(), "request ID required");
  EXPECT_EQ(maintenance_->Confirm(path, "uninstall", *id).text(), kInvalidPermit);

  clock_.Set(permit.expires);
  EXPECT_EQ(maintenance_->Confirm(path, "stop", *id).text(), kInvalidPermit) << "after expiry";
}

// A staged request is a state file: one that is a symbolic link was not put there by
// staging and is never followed, so it is not consumed and stops no agent; it stays, and
// every poll reports it. The permit file is the user's to name, and a link to it is read.
TEST_F(MaintenanceTest, ALinkedStagedRequestIsNeverFollowed) {
  const model::Maintenance permit = Permit();
  const std::string path = PermitFile(permit);
  const std::string linked_permit = (scratch_.path() / "linked-permit.json").string();
  fs::create_symlink(path, linked_permit);
  auto id = maintenance_->Stage(linked_permit, "stop");
  ASSERT_TRUE(id.ok()) << "a permit named through a link: " << id.error().text();

  const fs::path elsewhere = scratch_.path() / "staged-elsewhere.json";
  fs::rename(Pending(), elsewhere);
  const std::string staged = ReadFile(elsewhere);
  fs::create_symlink(elsewhere, Pending());
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    auto processed = maintenance_->Process();
    ASSERT_FALSE(processed.ok()) << "a linked request was consumed: " << *processed;
    EXPECT_TRUE(processed.error().Is(ErrorKind::kLinkRefused)) << processed.error().text();
    EXPECT_FALSE(fs::exists(Marker(permit))) << "the permit was used";
    EXPECT_TRUE(fs::is_symlink(Pending()));
    EXPECT_EQ(ReadFile(elsewhere), staged);
  }
}

// The agent takes a not-found error of the poll for "nothing staged" and says nothing. A
// request that was taken and then refused, because its used-permit record could not be
// created for a missing path, must not read as that: the refusal is reported, and the
// request, which is gone, leaves its trace.
TEST_F(MaintenanceTest, ARefusalForAMissingPathIsNoIdlePoll) {
  const model::Maintenance permit = Permit();
  ASSERT_TRUE(maintenance_->Stage(PermitFile(permit), "stop").ok());
  platform::FaultFileSystem faults;
  faults.Fail(platform::FaultFileSystem::Op::kCreateExclusive, ENOENT);  // the marker
  auto polling = MakePermits(&faults);
  auto processed = polling->Process();
  ASSERT_FALSE(processed.ok());
  EXPECT_TRUE(processed.error().text().starts_with("permit already used or cannot be recorded: "))
      << processed.error().text();
  EXPECT_FALSE(processed.error().IsNotFound()) << "an idle poll to the agent: " << processed.error().text();
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_TRUE(maintenance_->Process().error().IsNotFound()) << "nothing staged: the idle case";
}

TEST_F(MaintenanceTest, OnlyTheLastStagingCanBeConfirmed) {
  const std::string path = PermitFile(Permit());
  auto first = maintenance_->Stage(path, "stop");
  auto second = maintenance_->Stage(path, "stop");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(maintenance_->Process().ok());
  EXPECT_TRUE(maintenance_->Confirm(path, "stop", *second).ok());
  EXPECT_EQ(maintenance_->Confirm(path, "stop", *first).text(), kNotConsumed);
}

TEST_F(MaintenanceTest, DirectConsumptionIsNoServiceConsumption) {
  const std::string path = PermitFile(Permit());
  ASSERT_TRUE(maintenance_->Consume(path, "stop").ok());
  // Staging does not look at used permits; the agent's consumption then fails.
  auto id = maintenance_->Stage(path, "stop");
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(maintenance_->Process().error().text().starts_with("permit already used"));
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_EQ(maintenance_->Confirm(path, "stop", *id).text(), kNotConsumed);
}

TEST_F(MaintenanceTest, BadStagedRequests) {
  // An ID of 63 characters: reported once, and the request is gone.
  const std::string path = PermitFile(Permit());
  auto id = maintenance_->Stage(path, "stop");
  ASSERT_TRUE(id.ok());
  MaintenanceRequest staged;
  ASSERT_TRUE(json::Decode(ReadFile(Pending()), staged).ok());
  staged.request_id.pop_back();
  ASSERT_TRUE(secure::WriteJSON(Pending().string(), staged).ok());
  EXPECT_EQ(maintenance_->Process().error().text(), "invalid maintenance request ID");
  EXPECT_FALSE(fs::exists(Pending()));

  // A permit that expired after staging is refused when processed, and the request goes.
  const model::Maintenance short_lived = Permit("stop", 1min);
  ASSERT_TRUE(maintenance_->Stage(PermitFile(short_lived), "stop").ok());
  clock_.Set(short_lived.expires);
  EXPECT_EQ(maintenance_->Process().error().text(), kInvalidPermit);
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_FALSE(fs::exists(Marker(short_lived)));

  // A request that cannot be decoded stays and is reported at every poll.
  state_.WriteFile("pending-maintenance.json", "{");
  for (int poll = 0; poll < 2; ++poll) {
    const Error err = maintenance_->Process().error();
    EXPECT_EQ(err.text(), "unexpected end of JSON input");
    EXPECT_TRUE(fs::exists(Pending()));
  }
}

TEST_F(MaintenanceTest, ARequestStagedWhileOneIsProcessedIsKept) {
  const std::string first_path = PermitFile(Permit());
  const std::string second_path = PermitFile(Permit());
  ASSERT_TRUE(maintenance_->Stage(first_path, "stop").ok());

  // The operator stages again while the agent is between taking the first request and
  // removing it.
  std::string second_id;
  platform::FaultFileSystem faults;
  faults.Before(platform::FaultFileSystem::Op::kRemove, [&] {
    if (!second_id.empty()) return;
    auto id = maintenance_->Stage(second_path, "stop");
    ASSERT_TRUE(id.ok());
    second_id = *id;
  });
  auto agent = MakePermits(&faults);
  ASSERT_TRUE(agent->Process().ok());
  ASSERT_FALSE(second_id.empty());

  ASSERT_TRUE(fs::exists(Pending())) << "the newer request was not deleted unseen";
  ASSERT_TRUE(maintenance_->Process().ok());
  EXPECT_TRUE(maintenance_->Confirm(second_path, "stop", second_id).ok());
}

}  // namespace
}  // namespace kesto::state
