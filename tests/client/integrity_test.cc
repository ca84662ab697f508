// The executable against its signed release: VerifySelf's choice of reference, pinning and
// the preparation of an installation, with real files and the real local server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "client/client.h"
#include "helpers.h"
#include "support/loopback_server.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

constexpr char kIntegrity[] = "agent executable integrity check failed";

// The client's state directory and the directory of the executable are separate, so a test can
// clear or compare state files without touching the binary. The binary is only text; what counts
// is that its bytes are those ReleaseFor hashed into a manifest.
class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
    executable_ = scratch_.WriteFile("kesto", bytes_);
  }

  // Writes the manifest signed by signer (the update key by default) as the state file name.
  void Store(std::string_view name, const model::Release& release, const testing::Signer* signer = nullptr) {
    auto text = json::Encode((signer != nullptr ? *signer : keys_.updates).SealRecord("release", release),
                             json::Style::kIndented);
    // A failed ASSERT returns from Store alone; the calling test runs on with the file unwritten.
    ASSERT_TRUE(text.ok());
    state_.WriteFile(name, *text + "\n");
  }

  // Describes bytes_, not whatever the executable file holds at the moment. The time is taken anew
  // at each call, so two manifests of one sequence can still differ in created and expires.
  model::Release Matching(uint64_t sequence = 1) const { return ReleaseFor(sequence, bytes_, Time::Now()); }

  TempDir state_;
  TempDir scratch_;
  testing::TrustKeys keys_;
  testing::LoopbackServer server_;
  std::unique_ptr<Client> client_;
  const std::string bytes_ = "an executable image, as far as this test is concerned";
  std::string executable_;
};

TEST_F(IntegrityTest, VerifySelfTable) {
  model::Release expired = ReleaseFor(1, bytes_, Time::Now().Add(-48h), 24h);
  model::Release other_version = Matching();
  other_version.version = "0.1.2";
  model::Release other_platform = Matching();
  other_platform.artifacts[0].os = "plan9";
  const model::Release other_bytes = ReleaseFor(1, bytes_ + "!", Time::Now());

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string executable;  // what the executable holds
    std::string want;        // empty: verified
  };
  const Case cases[] = {
      {"only release.json, matching", [&] { Store("release.json", Matching()); }, bytes_, ""},
      {"a pinned manifest that expired still verifies",
       [&] {
         Store("installed-release.json", expired);
         Store("release.json", other_bytes);
       },
       bytes_, ""},
      {"the pin, not a newer release.json, is the reference",
       [&] {
         Store("installed-release.json", Matching(1));
         Store("release.json", other_bytes);
       },
       bytes_, ""},
      {"no pin and a release.json for other bytes", [&] { Store("release.json", other_bytes); }, bytes_,
       kIntegrity},
      {"executable changed by one byte", [&] { Store("release.json", Matching()); }, "A" + bytes_.substr(1),
       kIntegrity},
      {"executable one byte longer", [&] { Store("release.json", Matching()); }, bytes_ + "x", kIntegrity},
      {"another version", [&] { Store("release.json", other_version); }, bytes_,
       "installed binary version does not match signed release"},
      {"only another platform", [&] { Store("release.json", other_platform); }, bytes_,
       "signed release does not contain this platform"},
      {"signed with the administration key", [&] { Store("release.json", Matching(), &keys_.licenses); },
       bytes_, "signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_.path() / "release.json");
    fs::remove(state_.path() / "installed-release.json");
    c.arrange();
    scratch_.WriteFile("kesto", c.executable);
    EXPECT_EQ(client_->VerifySelf(executable_).text(), c.want);
  }
}

// The manifests are state files that only this program writes: a symbolic link in their
// place, even to a manifest that matches, is refused and never measured against.
TEST_F(IntegrityTest, ManifestsThatAreLinksAreNeverFollowed) {
  for (const std::string name : {"installed-release.json", "release.json"}) {
    SCOPED_TRACE(name);
    fs::remove(state_.path() / "release.json");
    fs::remove(state_.path() / "installed-release.json");
    Store("matching.json", Matching());
    fs::create_symlink(state_.path() / "matching.json", state_.path() / name);
    const Error err = client_->VerifySelf(executable_);
    EXPECT_TRUE(err.Is(ErrorKind::kLinkRefused)) << (err.ok() ? "verified through a link" : err.text());
    fs::remove(state_.path() / name);
  }
}

TEST_F(IntegrityTest, OnlyAMissingPinFallsBackToReleaseJson) {
  Store("release.json", Matching());
  ASSERT_TRUE(client_->VerifySelf(executable_).ok());

  // A pin that cannot be decoded is the answer, even though release.json would verify.
  state_.WriteFile("installed-release.json", "not json");
  const Error undecodable = client_->VerifySelf(executable_);
  EXPECT_FALSE(undecodable.ok());
  EXPECT_NE(undecodable.text().find("JSON"), std::string::npos) << undecodable.text();

  // A dangling link is there, so it is the reference too, and it does not read: a link
  // in a state file's place is refused, never followed.
  fs::remove(state_.path() / "installed-release.json");
  fs::create_symlink(scratch_.Join("nowhere"), state_.path() / "installed-release.json");
  const Error dangling = client_->VerifySelf(executable_);
  EXPECT_TRUE(dangling.Is(ErrorKind::kLinkRefused)) << dangling.text();

  // Neither file: the not-found error of release.json.
  fs::remove(state_.path() / "installed-release.json");
  fs::remove(state_.path() / "release.json");
  const Error none = client_->VerifySelf(executable_);
  EXPECT_TRUE(none.IsNotFound()) << none.text();
  EXPECT_NE(none.text().find("release.json"), std::string::npos) << none.text();
}

TEST_F(IntegrityTest, PinCopiesTheVerifiedManifestOnly) {
  // Nothing to pin: the pin is not created.
  EXPECT_TRUE(client_->PinInstallation(executable_).IsNotFound());
  EXPECT_FALSE(fs::exists(state_.path() / "installed-release.json"));

  Store("release.json", Matching(1));
  ASSERT_TRUE(client_->PinInstallation(executable_).ok());
  const std::string pinned = ReadFile(state_.path() / "installed-release.json");
  EXPECT_EQ(pinned, ReadFile(state_.path() / "release.json"));
  auto info = platform::StatNoFollow((state_.path() / "installed-release.json").string());
  ASSERT_TRUE(info.ok());
  // The mask drops the file type bits from the mode; what is left must be read and write for the
  // owner alone.
  EXPECT_EQ(info->mode & 0777, 0600u);

  // A release.json that does not describe the executable leaves the old pin in place.
  Store("release.json", ReleaseFor(2, bytes_ + "!", Time::Now()));
  // The executable still matches the old pin, so this error shows that PinInstallation checks
  // against release.json, where VerifySelf would take the pin.
  EXPECT_EQ(client_->PinInstallation(executable_).text(), kIntegrity);
  EXPECT_EQ(ReadFile(state_.path() / "installed-release.json"), pinned);
}

class PrepareTest : public IntegrityTest {
 protected:
  void PublishDefinitions() { client::PublishDefinitions(server_, keys_.updates); }
};

TEST_F(PrepareTest, PreparesCachesAndPins) {
  PublishDefinitions();
  // No bytes are passed, so the server has the manifest but no artifact file; preparation has to
  // work from the executable already on disk.
  const secure::Envelope served = PublishRelease(server_, keys_.updates, Matching(3));
  ASSERT_TRUE(client_->PrepareInstallation(Context(), executable_).ok());
  for (const char* name : {"release.json", "installed-release.json"}) {
    secure::Envelope stored;
    ASSERT_TRUE(json::Decode(ReadFile(state_.path() / name), stored).ok()) << name;
    EXPECT_EQ(stored, served) << name;
  }
  EXPECT_TRUE(fs::exists(state_.path() / "definitions.json"));
  EXPECT_EQ(server_.CountFor("/v1/artifacts/" + secure::Hash(bytes_)), 0u) << "nothing is downloaded";
}

TEST_F(PrepareTest, AReleaseForOtherBytesChangesNothing) {
  PublishDefinitions();
  Store("release.json", Matching(1));
  Store("installed-release.json", Matching(1));
  const std::string release_before = ReadFile(state_.path() / "release.json");
  const std::string pin_before = ReadFile(state_.path() / "installed-release.json");

  // Sequence 2 is above the stored 1 and the update key signed it, so the added byte is what gets
  // it refused. The comparisons below show that a refused manifest replaces neither file.
  PublishRelease(server_, keys_.updates, ReleaseFor(2, bytes_ + "!", Time::Now()));
  EXPECT_EQ(client_->PrepareInstallation(Context(), executable_).text(), kIntegrity);
  EXPECT_EQ(ReadFile(state_.path() / "release.json"), release_before);
  EXPECT_EQ(ReadFile(state_.path() / "installed-release.json"), pin_before);

  // A rollback is refused before the executable is even looked at.
  PublishRelease(server_, keys_.updates, ReleaseFor(0, bytes_, Time::Now()));
  EXPECT_EQ(client_->PrepareInstallation(Context(), executable_).text(), "invalid or expired release");
}

TEST_F(PrepareTest, AFailedUpdateStopsBeforeTheRelease) {
  // This release matches the executable, but no definitions are published, so the definitions
  // request ends in 404. The zero count for /v1/release shows the order of the two steps.
  PublishRelease(server_, keys_.updates, Matching(3));
  const Error err = client_->PrepareInstallation(Context(), executable_);
  EXPECT_EQ(err.text(), "server rejected /v1/definitions: HTTP 404");
  EXPECT_EQ(server_.CountFor("/v1/release"), 0u);
  EXPECT_FALSE(fs::exists(state_.path() / "release.json"));
}

}  // namespace
}  // namespace kesto::client
