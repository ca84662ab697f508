// download-update, pin-installation, verify-self and status as a user runs them, with the
// test's own kesto executable described by a release signed for it.

#include <chrono>
#include <filesystem>

#include "base/time.h"
#include "base/version.h"
#include "kesto_run.h"
#include "platform/executable.h"
#include "support/loopback_server.h"

namespace kesto::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Finished;
using testing::ReadFile;

// Compared as part of the whole status line, so a change to the wording in the command has to be
// repeated here.
constexpr char kMode[] = "scheduled/on-demand; explicit proxy; optional native IP rules";

// The server member is built before SetUp runs, so its origin is known when the configuration is
// written, and the kesto child processes send their requests to it. Each test has its own server,
// keys and directories.
class IntegrityCommands : public KestoCommand {
 protected:
  void SetUp() override { Configure(server_.origin()); }

  // Signs a release whose artifact for this platform describes the kesto under test, and
  // serves the executable under its digest.
  void PublishSelf(uint64_t sequence) {
    // The digest and size are taken from the file that Kesto() runs, so the release describes
    // exactly the bytes the child process checks itself against.
    const std::string self = ReadFile(KESTO_BINARY);
    model::Release release;
    release.sequence = sequence;
    release.version = std::string(kVersion);
    release.created = Time::Now();
    release.expires = release.created.Add(24h);
    // An entry for another platform comes first, so a command that took the first artifact instead
    // of matching platform and architecture would fail. Its size, 5, is the length of "other".
    release.artifacts.push_back(model::Artifact{"other", "amd64", secure::Hash("other"), 5});
    release.artifacts.push_back(model::Artifact{std::string(platform::kArtifactOS),
                                                std::string(platform::kArtifactArch), secure::Hash(self),
                                                static_cast<int64_t>(self.size())});
    auto text = json::Encode(keys_.updates.SealRecord("release", release), json::Style::kIndented);
    ASSERT_TRUE(text.ok());
    server_.dir().WriteFile("release.json", *text);
    server_.dir().WriteFile("artifacts/" + secure::Hash(self), self);
  }

  // The expected line is matched byte for byte, including the order of keys. The definitions
  // fields and sequence 0 are constant because no test here supplies definitions. The version is
  // spelled out, while the releases use kVersion.
  std::string StatusLine(bool valid, const std::string& error) const {
    std::string escaped;
    // Only double quotes are escaped, which is enough as long as the expected errors hold no
    // backslash or control character.
    for (char c : error) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    return std::string(R"({"definitions_expired":true,"definitions_valid":false,"device_id":")") +
           config_.device_id + R"(","protection_mode":")" + kMode +
           R"(","sequence":0,"signed_binary_error":")" + escaped + R"(","signed_binary_valid":)" +
           (valid ? "true" : "false") + R"(,"version":"0.1.1"})" + "\n";
  }

  testing::LoopbackServer server_;
};

TEST_F(IntegrityCommands, StatusOnAFreshStateDirectory) {
  Finished f = Kesto({"status"});
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
  // Configure wrote nothing but config.json, so the missing release is reported inside the JSON
  // and the command still exits with 0.
  EXPECT_EQ(f.out, StatusLine(false, "open " + Data() + "/release.json: no such file or directory"));
  EXPECT_TRUE(server_.served().empty());
}

TEST_F(IntegrityCommands, DownloadPinVerifyAndStatus) {
  // Runs before anything is published: the missing flag has to be noticed before the server is
  // asked.
  Finished f = Kesto({"download-update"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "--output required (existing files are never overwritten)\n");
  EXPECT_TRUE(server_.served().empty()) << "no traffic without --output";

  PublishSelf(1);
  const std::string output = scratch_.Join("kesto.new");
  f = Kesto({"download-update", "--output", output});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "Verified binary downloaded. Install through authorized maintenance.\n");
  EXPECT_EQ(ReadFile(output), ReadFile(KESTO_BINARY));

  // release.json now describes this very executable.
  f = Kesto({"verify-self"});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "Signed executable verified.\n");
  f = Kesto({"pin-installation"});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "");
  // Pinning keeps the downloaded release byte for byte, signature included.
  EXPECT_EQ(ReadFile(state_.path() / "installed-release.json"), ReadFile(state_.path() / "release.json"));
  // The sequence stays 0 although the release has sequence 1: the field does not follow the
  // release.
  EXPECT_EQ(Kesto({"status"}).out, StatusLine(true, ""));

  // The same download again: the output exists and is left alone.
  f = Kesto({"download-update", "--output", output});
  EXPECT_EQ(f.code, 2);
  // The release is still served and valid, so the existing output file is the only reason left to
  // refuse.
  EXPECT_EQ(f.err, "open " + output + ": file exists\n");
}

TEST_F(IntegrityCommands, VerifySelfFailsAgainstAManifestForOtherBytes) {
  // Signature, dates, version and platform are all good; only the digest of "x" and the size 1
  // disagree with the executable. The refusal can therefore come from nothing but the comparison
  // of the bytes.
  model::Release release;
  release.sequence = 1;
  release.version = std::string(kVersion);
  release.created = Time::Now();
  release.expires = release.created.Add(1h);
  release.artifacts.push_back(model::Artifact{std::string(platform::kArtifactOS),
                                              std::string(platform::kArtifactArch), secure::Hash("x"), 1});
  auto text = json::Encode(keys_.updates.SealRecord("release", release), json::Style::kIndented);
  ASSERT_TRUE(text.ok());
  // Placed straight into the state directory, where download-update would leave it, so the server
  // plays no part.
  state_.WriteFile("release.json", *text + "\n");

  for (const char* command : {"verify-self", "pin-installation"}) {
    SCOPED_TRACE(command);
    Finished f = Kesto({command});
    EXPECT_EQ(f.code, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "agent executable integrity check failed\n");
  }
  // A failed check must not leave a pinned release behind.
  EXPECT_FALSE(fs::exists(state_.path() / "installed-release.json"));
  Finished f = Kesto({"status"});
  EXPECT_EQ(f.code, 0);
  // The failure that makes the other two commands exit with 2 is only data to status, which exits
  // with 0.
  EXPECT_EQ(f.out, StatusLine(false, "agent executable integrity check failed"));
}

}  // namespace
}  // namespace kesto::commands
