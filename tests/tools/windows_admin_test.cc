// kesto-admin.exe as an administrator runs it on Windows, under Wine: it makes key pairs,
// signs definitions and a release and issues a permit, and what it writes is accepted by
// the agent's own checks (the client's stored definitions, release and permit checks,
// and the consumption of a permit). A key file written on Linux signs here unchanged.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/key.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/hex.h"
#include "client/client.h"
#include "platform/process.h"
#include "scan/definitions.h"
#include "secure/envelope.h"
#include "secure/files.h"
#include "support/host_path.h"
#include "support/temp_dir.h"
#include "tools/vector_key.h"

#ifndef KESTO_ADMIN_PROGRAM
#error "KESTO_ADMIN_PROGRAM must name kesto-admin.exe"
#endif

namespace kesto::tools {
namespace {

using namespace std::chrono_literals;
using testing::HostPath;
using testing::ReadFile;
using testing::TempDir;

class KestoAdminExe : public ::testing::Test {
 protected:
  // kesto-admin.exe with args; its exit status is in the error ("exit status N"), the
  // output of both streams in *output.
  Error Admin(std::vector<std::string> args, std::string* output) const {
    auto [ctx, cancel] = Context().WithTimeout(120s);
    platform::ProcessRequest request;
    request.program = HostPath(KESTO_ADMIN_PROGRAM);
    request.args = std::move(args);
    request.capture = platform::Capture::kCombined;
    return platform::RunProcess(ctx, request, output);
  }

  // Runs keygen for dir_/keys/name and returns the public key it printed.
  std::string Keygen(const std::string& name) {
    std::string output;
    const Error err = Admin({"keygen", "--out", dir_.Join("keys/" + name)}, &output);
    EXPECT_TRUE(err.ok()) << err.text() << ": " << output;
    auto pub = ReadPublicKey(dir_.Join("keys/" + name + ".pub"));
    EXPECT_TRUE(pub.ok()) << (pub.ok() ? "" : pub.error().text());
    if (!pub.ok()) return std::string();
    EXPECT_NE(output.find("public key:  " + *pub), std::string::npos) << output;
    EXPECT_EQ(output.find("PRIVATE KEY"), std::string::npos) << output;
    return *pub;
  }

  // A client of a state directory of the test's own, for a server that never answers.
  std::unique_ptr<client::Client> ClientFor(const TempDir& state, const secure::Trust& trust) const {
    auto made =
        client::Client::New(state.path().string(), client::Config{"http://127.0.0.1:9", device_, "", trust},
                            scan::WithDefinitionUsers());
    EXPECT_TRUE(made.ok()) << made.error().text();
    return made.ok() ? std::move(*made) : nullptr;
  }

  TempDir dir_;
  std::string device_ = secure::Random().value();
};

TEST_F(KestoAdminExe, KeygenWritesTheKeyFileOpenSSLWritesAndNeverReplacesIt) {
  const std::string pub = Keygen("updates");
  ASSERT_FALSE(pub.empty());
  const std::string pem = ReadFile(dir_.path() / "keys/updates.key");
  // The size and the fixed DER head of every Ed25519 key file OpenSSL writes.
  EXPECT_EQ(pem.size(), vector_key::kPem.size());
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI", 0), 0u) << pem;
  auto key = Ed25519PrivateKey::FromPem(pem);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(Base64Encode(key->public_key()), pub);
  EXPECT_EQ(key->ToPem().value().bytes(), pem);

  std::string output;
  const Error again = Admin({"keygen", "--out", dir_.Join("keys/updates")}, &output);
  EXPECT_TRUE(again.Is(platform::ErrProcessFailed())) << again.text();
  EXPECT_EQ(again.text(), "exit status 2");
  EXPECT_NE(output.find("already exists"), std::string::npos) << output;
  EXPECT_EQ(ReadFile(dir_.path() / "keys/updates.key"), pem);
  EXPECT_EQ(ReadFile(dir_.path() / "keys/updates.pub"), pub + "\n");
}

TEST_F(KestoAdminExe, WhatItSignsIsWhatTheAgentAccepts) {
  const secure::Trust trust{Keygen("updates"), Keygen("licenses")};
  ASSERT_TRUE(trust.Validate().ok()) << trust.Validate().text();
  const std::string draft = dir_.WriteFile("draft.json", R"({
    "rules": [{"id": "eicar", "name": "EICAR-Test-File",
               "sha256": "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f"}],
    "blocked_domains": ["blocked.example"]})");

  // Definitions, stored where the agent reads them and checked as it checks them.
  TempDir state;
  std::string output;
  Error err = Admin({"sign-definitions", "--key", dir_.Join("keys/updates.key"), "--in", draft, "--out",
                     state.Join("definitions.json"), "--sequence", "7"},
                    &output);
  ASSERT_TRUE(err.ok()) << err.text() << ": " << output;
  auto agent = ClientFor(state, trust);
  ASSERT_NE(agent, nullptr);
  model::Definitions definitions;
  err = agent->Definitions(false, definitions);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(definitions.sequence, 7u);
  ASSERT_EQ(definitions.rules.size(), 1u);
  EXPECT_EQ(definitions.rules[0].id, "eicar");
  EXPECT_EQ(definitions.blocked_domains, std::vector<std::string>{"blocked.example"});

  // Signed with the other key, the same draft is refused.
  TempDir wrong;
  err = Admin({"sign-definitions", "--key", dir_.Join("keys/licenses.key"), "--in", draft, "--out",
               wrong.Join("definitions.json"), "--sequence", "7"},
              &output);
  ASSERT_TRUE(err.ok()) << err.text() << ": " << output;
  EXPECT_EQ(ClientFor(wrong, trust)->Definitions(false, definitions).text(), "signature verification failed");

  // A release manifest describing one executable, copied where a server serves it.
  const std::string exe = dir_.WriteFile("kesto.exe", "hello");
  const std::string manifest = dir_.Join("release.json");
  err =
      Admin({"sign-release", "--key", dir_.Join("keys/updates.key"), "--version", "0.1.1", "--sequence", "3",
             "--artifact", "windows/amd64=" + exe, "--artifacts", dir_.Join("served"), "--out", manifest},
            &output);
  ASSERT_TRUE(err.ok()) << err.text() << ": " << output;
  secure::Envelope envelope;
  ASSERT_TRUE(secure::ReadJSON(manifest, envelope).ok());
  auto release = state::CheckRelease(envelope, trust.updates, Time::Now());
  ASSERT_TRUE(release.ok()) << release.error().text();
  ASSERT_EQ(release->artifacts.size(), 1u);
  EXPECT_EQ(release->artifacts[0].sha256, secure::Hash("hello"));
  EXPECT_EQ(ReadFile(dir_.path() / "served" / secure::Hash("hello")), "hello");

  // A stop permit for this device: accepted once, for stopping only.
  const std::string permit = dir_.Join("permit.json");
  err = Admin({"permit", "--key", dir_.Join("keys/licenses.key"), "--device", device_, "--action", "stop",
               "--out", permit},
              &output);
  ASSERT_TRUE(err.ok()) << err.text() << ": " << output;
  EXPECT_EQ(agent->ConsumeMaintenance(permit, "uninstall").text(),
            "maintenance permit invalid, expired or for a different device/action");
  err = agent->ConsumeMaintenance(permit, "stop");
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_FALSE(agent->ConsumeMaintenance(permit, "stop").ok());
}

TEST_F(KestoAdminExe, AKeyFileFromLinuxSignsUnchanged) {
  const std::string key = dir_.WriteFile("vector.key", vector_key::kPem);
  const std::string permit = dir_.Join("permit.json");
  std::string output;
  const Error err =
      Admin({"permit", "--key", key, "--device", device_, "--action", "uninstall", "--out", permit}, &output);
  ASSERT_TRUE(err.ok()) << err.text() << ": " << output;
  secure::Envelope envelope;
  ASSERT_TRUE(secure::ReadJSON(permit, envelope).ok());
  const std::string pinned = Base64Encode(DecodeHex(vector_key::kPublicKeyHex).value());
  auto accepted = state::CheckPermit(envelope, "uninstall", pinned, device_, Time::Now());
  EXPECT_TRUE(accepted.ok()) << accepted.error().text();

  // And a file that is no such key is refused with the words of the Linux tool.
  const std::string other =
      dir_.WriteFile("other.key", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n");
  EXPECT_FALSE(Admin({"permit", "--key", other, "--device", device_, "--action", "stop", "--out",
                      dir_.Join("other.json")},
                     &output)
                   .ok());
  EXPECT_NE(output.find("kesto-admin: " + other + ": not an Ed25519 private key in PEM form"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace kesto::tools
