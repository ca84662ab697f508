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
// ProgramData names an empty folder of the test's own, so that the installed state
// directory the commands point to is never the host's (/var/lib/kesto, which the package
// test may be installing at the same time).
Finished RunKesto(const std::vector<std::string>& args, const std::string& cwd,
                  const testing::TempDir& scratch) {
  std::vector<std::string> argv{KESTO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::Child child(argv, cwd, scratch, {"ProgramData=" + scratch.Join("no-installation")});
  return child.Wait();
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own scratch
// directory and an empty working directory inside it. The child runs in cwd_ while its captured
// output is kept in the scratch directory, which lets a test check that the program left cwd_
// empty.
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
  // The default state directory is relative to the working directory, so anything the program
  // created there would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
}

TEST_F(KestoBinary, NoArgumentsPrintTheUsageLine) {
  Finished f = Kesto({});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.out, "");
  // The text arrives on standard error with a newline added. Run itself only returns it, so this
  // covers the step from the returned error to the console.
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
  EXPECT_EQ(f.err, "Usage of scan:\n" + std::string(cli::kListing) + "flag: help requested\n");
}

TEST_F(KestoBinary, ParseErrorsAreReportedTwice) {
  Finished f = Kesto({"scan", "--path="});
  EXPECT_EQ(f.code, 2);
  // The same line is expected twice, once before the listing from the parser and once at the very
  // end from the program's report of the returned error.
  const std::string message = "invalid value \"\" for flag -path: empty scan path\n";
  EXPECT_EQ(f.err.rfind(message + "Usage of scan:\n", 0), 0u) << f.err;
  // Stops the test if the output is too short. Otherwise the unsigned subtraction below would wrap
  // to a huge position and substr would throw.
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
    // The whole of standard error is compared, so this also proves that neither a listing nor a
    // second copy of the message is printed.
    EXPECT_EQ(f.err, "unexpected positional arguments; use --path\n");
  }
}

TEST_F(KestoBinary, UnknownCommandWithoutConfigurationGivesTheOpenError) {
  Finished f = Kesto({"frobnicate"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "open " KESTO_DEFAULT_DATA_DIR "/config.json: no such file or directory\n");
  const std::string empty = scratch_.Join("empty");
  std::filesystem::create_directory(empty);
  f = Kesto({"frobnicate", "--data", empty});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "open " + empty + "/config.json: no such file or directory\n");
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
}

TEST_F(KestoBinary, UnknownCommandWithAValidConfiguration) {
  if (std::string_view(KESTO_DEFAULT_DATA_DIR) != "./client-data") {
    GTEST_SKIP() << "this build's default state directory is " KESTO_DEFAULT_DATA_DIR;
  }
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

// Help is one keystroke away, in every spelling users try, and needs no state directory.
TEST_F(KestoBinary, HelpListsCommandsAndFlagsOnStandardOutput) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help"},
                                               {"--help"},
                                               {"-h"},
                                               {"-help"},
                                               {"help", "--data", "/nonexistent", "extra"}}) {
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    Finished f = Kesto(args);
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(
        f.out.rfind("usage: kesto update|status|scan|agent|service|proxy|network-render|network-apply|"
                    "download-update|verify-self|pin-installation|quarantine-list|restore|maintenance-verify|"
                    "maintenance-request|maintenance-confirm [flags]\n\nCommands:\n  update ",
                    0),
        0u)
        << f.out;
    EXPECT_NE(f.out.find("\n  setup "), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("\n  version "), std::string::npos) << f.out;
    const std::string listing(cli::kListing);
    ASSERT_GE(f.out.size(), listing.size());
    EXPECT_EQ(f.out.substr(f.out.size() - listing.size()), listing)
        << "the listing shows this build's defaults";
    EXPECT_TRUE(std::filesystem::is_empty(cwd_));
  }
  // A command's own -h stays the parser's: the listing on standard error, exit code 2.
  Finished f = Kesto({"status", "-h"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "Usage of status:\n" + std::string(cli::kListing) + "flag: help requested\n");
}

// A missing configuration where the installed state directory has one: the error as it
// is, then a line naming the directory and the flag to add.
TEST_F(KestoBinary, MissingConfigurationPointsToTheInstalledStateDirectory) {
  const std::string program_data = scratch_.Join("ProgramData");
  std::filesystem::create_directories(program_data + "/Kesto");
  const std::string missing = scratch_.Join("missing");
  const auto run = [&] {
    testing::Child child({KESTO_BINARY, "status", "--data", missing}, cwd_, scratch_,
                         {"ProgramData=" + program_data});
    return child.Wait();
  };
  Finished f = run();
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.err, "open " + missing + "/config.json: no such file or directory\n")
      << "nothing installed there";

  scratch_.WriteFile("ProgramData/Kesto/config.json", "{}\n");
  f = run();
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "open " + missing +
                       "/config.json: no such file or directory\n"
                       "the installed state directory " +
                       program_data + "/Kesto holds a configuration: add --data " + program_data +
                       "/Kesto\n");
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
