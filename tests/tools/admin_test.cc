// The administrator's tool: keys, signed definitions and releases, permits, profiles.

#include "admin/admin.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "client/client.h"
#include "client/enrol.h"
#include "scan/definitions.h"
#include "secure/envelope.h"
#include "secure/files.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace kesto::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

// Returns the permission bits without the file type: 0100600 becomes 0600. A failed stat fails the
// test and yields 0, since st starts zeroed.
uint32_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Runs the tool with a shell command line; returns what it printed on standard output.
std::string RunAdmin(const std::string& arguments, int& status) {
  // Standard error is merged into the result, so failure messages show up in it too. The arguments
  // reach the shell unquoted, so paths in them must hold no spaces or special characters.
  const std::string command = std::string(KESTO_ADMIN_PROGRAM) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return std::string();
  }
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // This is a wait status, not an exit code: success is 0, but an exit code of 1 shows as 256 on
  // Linux.
  status = pclose(pipe);
  return output;
}

// Gives each test a fresh directory with two key pairs made by the code under test. trust_ holds
// the public halves, as agents would be given them; updates_ and licenses_ hold the private halves
// for signing.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto updates = MakeKeyPair(dir_.Join("keys/updates"));
    auto licenses = MakeKeyPair(dir_.Join("keys/licenses"));
    ASSERT_TRUE(updates.ok()) << updates.error().text();
    ASSERT_TRUE(licenses.ok()) << licenses.error().text();
    trust_ = secure::Trust{*updates, *licenses};
    // The private keys are loaded back from disk, so every test also signs with what MakeKeyPair
    // really wrote.
    auto update_key = SigningKey::Load(dir_.Join("keys/updates.key"));
    auto license_key = SigningKey::Load(dir_.Join("keys/licenses.key"));
    // A fatal failure in SetUp makes the framework skip the test body, so tests can use both
    // pointers without checking them.
    ASSERT_TRUE(update_key.ok() && license_key.ok());
    updates_ = std::make_unique<SigningKey>(std::move(*update_key));
    licenses_ = std::make_unique<SigningKey>(std::move(*license_key));
  }

  TempDir dir_;
  secure::Trust trust_;
  std::unique_ptr<SigningKey> updates_;
  std::unique_ptr<SigningKey> licenses_;
};

TEST_F(AdminTest, KeyPairsArePrivateAndNeverReplaced) {
  const fs::path key = dir_.path() / "keys/updates.key";
  const fs::path pub = dir_.path() / "keys/updates.pub";
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(dir_.path() / "keys"), 0700u);
  EXPECT_EQ(ReadFile(pub), trust_.updates + "\n");
  auto raw = Base64Decode(trust_.updates);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(updates_->public_key(), trust_.updates);
  EXPECT_TRUE(trust_.Validate().ok());

  // The second call must fail and leave both files as they were; a new private key beside the old
  // public one would break the pair.
  const std::string before = ReadFile(key);
  EXPECT_FALSE(MakeKeyPair(dir_.Join("keys/updates")).ok());
  EXPECT_EQ(ReadFile(key), before);
  EXPECT_EQ(ReadFile(pub), trust_.updates + "\n");
}

TEST_F(AdminTest, KeygenPrintsThePublicKeyOnly) {
  int status = 0;
  const std::string output = RunAdmin("keygen --out " + dir_.Join("printed"), status);
  EXPECT_EQ(status, 0) << output;
  const std::string pub = ReadFile(dir_.path() / "printed.pub");
  // The file ends with a newline, which is cut off so that the key alone is searched for.
  EXPECT_NE(output.find(pub.substr(0, pub.size() - 1)), std::string::npos) << output;
  EXPECT_EQ(output.find("PRIVATE KEY"), std::string::npos) << output;
  // This proves that the marker does occur in a private key file, so its absence from the output
  // above means something.
  const std::string pem = ReadFile(dir_.path() / "printed.key");
  EXPECT_NE(pem.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(AdminTest, SignedDefinitionsAreWhatTheAgentAccepts) {
  testing::LoopbackServer server;
  const std::string draft = dir_.WriteFile("draft.json", R"({
    "rules": [{"id": "eicar", "name": "EICAR-Test-File",
               "sha256": "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f"}],
    "blocked_domains": ["blocked.example"], "unknown": true})");
  const std::string out = server.dir().Join("definitions.json");
  const Time now = Time::Now();
  auto signed_set = SignDefinitions(*updates_, draft, out, DefinitionsOptions{12, 48h}, now);
  ASSERT_TRUE(signed_set.ok()) << signed_set.error().text();
  EXPECT_EQ(signed_set->sequence, 12u);
  EXPECT_EQ(signed_set->created, now);
  EXPECT_EQ(signed_set->expires, now.Add(48h));

  TempDir state;
  auto client = client::Client::New(state.path().string(),
                                    client::Config{server.origin(), secure::Random().value(), "", trust_},
                                    scan::WithDefinitionUsers());
  ASSERT_TRUE(client.ok());
  auto accepted = (*client)->Update(Context());
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(accepted->sequence, 12u);
  EXPECT_EQ(accepted->blocked_domains, std::vector<std::string>{"blocked.example"});
}

TEST_F(AdminTest, DefinitionsAgentsWouldRefuseAreNotSigned) {
  struct Case {
    std::string name;
    std::string draft;
    std::string want;
  };
  const Case cases[] = {
      {"no sequence", R"({"rules": []})", "definitions need a sequence number above 0"},
      {"both kinds in one rule",
       R"({"sequence": 1, "rules": [{"id": "x", "name": "X", "sha256": ")" + secure::Hash("x") +
           R"(", "hex": "00112233445566778899"}]})",
       "rule x needs exactly one SHA256 or hex pattern"},
      {"expiry before creation",
       R"({"sequence": 1, "created_at": "2030-01-02T00:00:00Z", "expires_at": "2030-01-01T00:00:00Z"})",
       "expires_at must lie after created_at"},
      {"expired",
       R"({"sequence": 1, "created_at": "2020-01-01T00:00:00Z", "expires_at": "2020-01-02T00:00:00Z"})",
       "the definitions would be expired already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string draft = dir_.WriteFile("draft.json", c.draft);
    const std::string out = dir_.Join("out.json");
    auto signed_set = SignDefinitions(*updates_, draft, out, DefinitionsOptions{}, Time::Now());
    EXPECT_EQ(signed_set.error().text(), c.want);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(AdminTest, ReleaseDescribesAndPublishesItsExecutables) {
  // The five bytes of "hello" have a well-known SHA-256 digest, so digest and size are compared
  // with literals instead of being computed by the code under test.
  const std::string exe = dir_.WriteFile("kesto.exe", "hello");
  // Neither srv nor srv/artifacts exists yet, so signing has to create both.
  const std::string out = dir_.Join("srv/release.json");
  ReleaseOptions options;
  options.sequence = 3;
  options.version = "0.1.1";
  options.artifacts = {ArtifactFile{"windows", "amd64", exe}};
  options.artifacts_dir = dir_.Join("srv/artifacts");
  auto release = SignRelease(*updates_, options, out, Time::Now());
  ASSERT_TRUE(release.ok()) << release.error().text();
  ASSERT_EQ(release->artifacts.size(), 1u);
  EXPECT_EQ(release->artifacts[0].sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(release->artifacts[0].size, 5);
  // The published copy is named by its digest, the name under which the server hands out
  // artifacts.
  EXPECT_EQ(ReadFile(dir_.path() / "srv/artifacts" / release->artifacts[0].sha256), "hello");

  secure::Envelope envelope;
  // The envelope is read back from disk, so the check covers the written file and not just the
  // returned value.
  ASSERT_TRUE(secure::ReadJSON(out, envelope).ok());
  model::Release verified;
  EXPECT_TRUE(secure::Verify(secure::kKindRelease, envelope, trust_.updates, verified).ok());
  EXPECT_EQ(verified.version, "0.1.1");
  // Signed for its own kind only.
  model::Definitions as_definitions;
  EXPECT_EQ(secure::Verify(secure::kKindDefinitions, envelope, trust_.updates, as_definitions).text(),
            "signature verification failed");
}

TEST_F(AdminTest, ArtifactsAnAgentWouldRefuseAreNotSigned) {
  const std::string empty = dir_.WriteFile("empty.exe", "");
  // A sparse file one byte over the bound costs no disk.
  const std::string huge = dir_.Join("huge.exe");
  { std::ofstream(huge, std::ios::binary).put('x'); }
  // resize_file needs an existing file, hence the single byte written above. The new size is
  // 134217728 + 1 = 134217729 bytes.
  fs::resize_file(huge, static_cast<uintmax_t>(client::kMaxArtifactBytes) + 1);
  // Covers both ends of the range: 0 bytes is one too few, and the sparse file is one too many.
  for (const std::string& exe : {empty, huge}) {
    SCOPED_TRACE(exe);
    ReleaseOptions options;
    options.sequence = 1;
    options.version = "0.1.1";
    options.artifacts = {ArtifactFile{"linux", "amd64", exe}};
    const std::string out = dir_.Join("release.json");
    auto release = SignRelease(*updates_, options, out, Time::Now());
    EXPECT_EQ(release.error().text(), exe + ": an artifact must hold 1 to 134217728 bytes");
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(AdminTest, PermitsAreBoundAndShort) {
  const std::string device = secure::Random().value();
  struct Case {
    std::string name;
    PermitOptions options;
    std::string want;
  };
  const Case cases[] = {
      {"stop for 15 minutes", PermitOptions{device, "stop", 15min}, ""},
      {"uninstall for 5 minutes", PermitOptions{device, "uninstall", 5min}, ""},
      {"a second too long", PermitOptions{device, "stop", 15min + 1s},
       "a permit is valid for at most 15 minutes"},
      {"capitalised action", PermitOptions{device, "Stop", 5min}, "invalid maintenance action"},
      {"no device", PermitOptions{"", "stop", 5min},
       "a permit needs the device ID from the device's config.json (64 lower-case hex digits)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.Join("permit-" + std::to_string(n++) + ".json");
    const Time now = Time::Now();
    auto permit = IssuePermit(*licenses_, c.options, out, now);
    EXPECT_EQ(permit.error().text(), c.want);
    if (!c.want.empty()) {
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(permit.ok());
    secure::Envelope envelope;
    ASSERT_TRUE(secure::ReadJSON(out, envelope).ok());
    model::Maintenance verified;
    ASSERT_TRUE(secure::Verify(secure::kKindMaintenance, envelope, trust_.licenses, verified).ok());
    EXPECT_EQ(verified.device_id, device);
    EXPECT_EQ(verified.action, c.options.action);
    EXPECT_TRUE(client::IsDeviceID(verified.id));
    EXPECT_EQ(verified.issued, now);
    EXPECT_EQ(verified.expires, now.Add(c.options.valid_for));
    EXPECT_EQ(ModeOf(out), 0600u);
  }
  // A permit file is never replaced.
  const std::string taken = dir_.WriteFile("taken.json", "keep");
  EXPECT_FALSE(IssuePermit(*licenses_, PermitOptions{device, "stop", 5min}, taken, Time::Now()).ok());
  EXPECT_EQ(ReadFile(taken), "keep");
}

TEST_F(AdminTest, ProfileIsCheckedAndEnrolsADevice) {
  testing::LoopbackServer server;
  const std::string out = dir_.Join("org.kesto");
  EXPECT_EQ(WriteProfile(Profile{"http://10.0.0.5", trust_}, out).text(),
            "HTTP allowed only on loopback; use HTTPS");
  EXPECT_EQ(WriteProfile(Profile{server.origin(), secure::Trust{trust_.updates, trust_.updates}}, out).text(),
            "license and update signing keys must be separate");
  EXPECT_FALSE(fs::exists(out));

  ASSERT_TRUE(WriteProfile(Profile{server.origin() + "/", trust_}, out).ok());
  Profile read;
  ASSERT_TRUE(secure::ReadJSON(out, read).ok());
  EXPECT_EQ(read.server, server.origin());
  EXPECT_EQ(read.trust.updates, trust_.updates);

  TempDir state;
  auto config =
      client::Enrol(Context(), state.path().string(), client::Enrolment{read.server, read.trust, ""});
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(config->server, server.origin());
}

}  // namespace
}  // namespace kesto::tools
