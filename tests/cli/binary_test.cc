// The real executable, run as a child process: what a user sees on the console.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/client.h"
#include "listing.h"
#include "support/child.h"
#include "support/signing.h"
#include "support/temp_dir.h"

#ifndef KESTO_BINARY
#error "KESTO_BINARY must name the kesto executable"
#endif

namespace kesto {
namespace {

using testing::Finished;

// Runs kesto with args in the directory cwd; its output goes through files in scratch.
Finished RunKesto(const std::vector<std::string>& args, const std::string& cwd,
                  const testing::TempDir& scratch) {
  std::vector<std::string> argv{KESTO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunProgram(argv, cwd, scratch);
}

class KestoBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = scratch_.Join("cwd");
    std::filesystem::create_directory(cwd_);
  }
  Finished Kesto(const std::vector<std::string>& args) { return RunKesto(args, cwd_, scratch_); }

  testing::TempDir scratch_;
  std::string cwd_;  // an empty working directory: no ./client-data
};

TEST_F(KestoBinary, VersionWorksWithoutAStateDirectory) {
  Finished f = Kesto({"version", "--anything"});
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.out, "0.1.1\n");
  EXPECT_EQ(f.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
}

TEST_F(KestoBinary, NoArgumentsPrintTheUsageLine) {
  Finished f = Kesto({});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(
      f.err,
      "usage: kesto update|status|scan|agent|service|proxy|network-render|network-apply|download-update|"
      "verify-self|pin-installation|quarantine-list|restore|maintenance-verify|maintenance-request|"
      "maintenance-confirm [flags]\n");
}

TEST_F(KestoBinary, HelpPrintsTheListingThenTheError) {
  Finished f = Kesto({"scan", "-h"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(
      f.err,
      "Usage of scan:\n" + std::string(cli::kListing) +
      "flag: help requested\n");
}

TEST_F(KestoBinary, ParseErrorsAreReportedTwice) {
  Finished f = Kesto({"scan", "--path="});
  EXPECT_EQ(f.code, 2);
  const std::string message = "invalid value \"\" for flag -path: empty scan path\n";
  EXPECT_EQ(f.err.rfind(message + "Usage of scan:\n", 0), 0u) << f.err;
  ASSERT_GE(f.err.size(), message.size());
  EXPECT_EQ(f.err.substr(f.err.size() - message.size()), message);
}

TEST_F(KestoBinary, PositionalArgumentsAreRefused) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"scan", "/some/dir"},
                                               {"scan", "C:/dir"},
                                               {"scan", "--quarantine", "false", "--path", "a"}}) {
    SCOPED_TRACE(args[1]);
    Finished f = Kesto(args);
    EXPECT_EQ(f.code, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "unexpected positional arguments; use --path\n");
  }
}

TEST_F(KestoBinary, UnknownCommandWithoutConfigurationGivesTheOpenError) {
  Finished f = Kesto({"frobnicate"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "open ./client-data/config.json: no such file or directory\n");
  const std::string empty = scratch_.Join("empty");
  std::filesystem::create_directory(empty);
  f = Kesto({"frobnicate", "--data", empty});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "open " + empty + "/config.json: no such file or directory\n");
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
}

TEST_F(KestoBinary, UnknownCommandWithAValidConfiguration) {
  testing::TrustKeys keys;
  client::Config config{"https://updates.example.test", std::string(64, '0'), "", keys.trust()};
  auto text = json::Encode(config, json::Style::kIndented);
  ASSERT_TRUE(text.ok());
  scratch_.WriteFile("cwd/client-data/config.json", *text + "\n");

  Finished f = Kesto({"frobnicate"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "unknown command\n");

}

// The setup commands take their own flags, before any client is opened.
TEST_F(KestoBinary, SetupCommandsParseTheirOwnFlags) {
  Finished f = Kesto({"setup", "--data", "X", "extra"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "unexpected setup arguments\n");

  f = Kesto({"setup", "--data", "X"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "не удалось прочитать профиль организации: open: no such file or directory\n");

  f = Kesto({"setup", "--path", "x"});
  EXPECT_EQ(f.code, 2) << "the shared flags are not setup's";
  EXPECT_NE(f.err.find("-path"), std::string::npos) << f.err;

  // Nothing was set up in X: removal needs no permit.
  f = Kesto({"authorize-uninstall", "--data", "X"});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out + f.err, "");
  EXPECT_EQ(Kesto({"prepare-uninstall", "--data", "X"}).err, "клиент ещё не настроен\n");
}

}  // namespace
}  // namespace kesto
