// The commands layer behind cli::Run, in process: the client of --data opened before the
// command is looked up, the table of names, and setup's commands handed to setup.

#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "scan/state.h"
#include "support/temp_dir.h"

namespace kesto::commands {
namespace {

struct Ran {
  cli::Outcome outcome;
  std::string out;
  std::string err;
};

Ran RunKesto(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Ran r;
  r.outcome = cli::Run(args, cli::Streams{out, err}, All());
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(Dispatch, OpensTheClientBeforeLookingUpTheCommand) {
  testing::TempDir dir;
  const std::string empty = dir.Join("empty");
  std::filesystem::create_directory(empty);
  for (std::string command : {"bogus", "scan", "Version"}) {
    SCOPED_TRACE(command);
    Ran r = RunKesto({command, "--data", empty});
    EXPECT_EQ(r.outcome.code, 2);
    EXPECT_EQ(r.outcome.error.text(), "open " + empty + "/config.json: no such file or directory");
    EXPECT_TRUE(r.outcome.error.IsNotFound());
  }
  // Opening creates nothing.
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}

// The line under a missing configuration: only where the installed state directory holds
// one, or cannot be looked into; never for the installed directory itself.
TEST(InstalledStateNote, NamesTheDirectoryAndTheFlag) {
  testing::TempDir dir;
  const std::string installed = dir.Join("installed");
  std::filesystem::create_directory(installed);
  const std::string data = dir.Join("data");
  EXPECT_EQ(InstalledStateNote(data, installed), "") << "no configuration there";
  dir.WriteFile("installed/config.json", "{}\n");
  EXPECT_EQ(InstalledStateNote(data, installed),
            "the installed state directory " + installed + " holds a configuration: add --data " + installed);
  EXPECT_EQ(InstalledStateNote(installed, installed), "") << "the directory that was tried";
  EXPECT_EQ(InstalledStateNote(data, ""), "");
  dir.WriteFile("file", "");
  const std::string through_file = dir.Join("file");
  EXPECT_EQ(InstalledStateNote(data, through_file),
            "the installed state directory " + through_file + " cannot be looked into (lstat " +
                through_file + "/config.json: not a directory): run as its owner with --data " +
                through_file);
}

TEST(Dispatch, UnknownCommandWithAValidStateDirectory) {
  testing::TempDir dir;
  scan::StateDir state(dir);
  for (std::string command : {"bogus", "Scan", "version2", ""}) {
    SCOPED_TRACE(command);
    Ran r = RunKesto({command, "--data=" + state.path()});
    EXPECT_EQ(r.outcome.code, 2);
    EXPECT_EQ(r.outcome.error.text(), "unknown command");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Every command the usage message lists is served, and each needs the configuration.
TEST(Dispatch, ServesEveryListedCommandAfterOpening) {
  testing::TempDir dir;
  for (std::string_view name : cli::CommandNames()) {
    SCOPED_TRACE(name);
    EXPECT_NE(Find(name), nullptr);
    Ran missing = RunKesto({std::string(name), "--data", dir.Join("none")});
    EXPECT_EQ(missing.outcome.code, 2);
    EXPECT_EQ(missing.outcome.error.text(),
              "open " + dir.Join("none") + "/config.json: no such file or directory");
  }
  for (std::string_view name : {"version", "setup", "prepare-uninstall", "authorize-uninstall", "Scan", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Find(name), nullptr);
  }
}

TEST(Dispatch, RunsTheCommandOnTheClientOfData) {
  testing::TempDir dir;
  scan::StateDir state(dir);
  Ran r = RunKesto({"status", "--data", state.path()});
  EXPECT_EQ(r.outcome.code, 0);
  EXPECT_NE(r.out.find(R"("device_id":")" + state.client().config().device_id + '"'), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("sequence":7,)"), std::string::npos) << r.out;
}

// Setup parses its own flags: an unknown one is its parser's error, not the shared set's.
TEST(Dispatch, SetupCommandsGoToSetup) {
  for (std::string name : {"setup", "prepare-uninstall", "authorize-uninstall"}) {
    SCOPED_TRACE(name);
    Ran r = RunKesto({name, "--bogus"});
    EXPECT_EQ(r.outcome.code, 2);
    EXPECT_EQ(r.outcome.error.text(), "flag provided but not defined: -bogus");
    EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nUsage of " + name + ":\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("-update-interval"), std::string::npos);
  }
}

}  // namespace
}  // namespace kesto::commands
