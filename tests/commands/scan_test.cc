/*
 * Runs the scan, quarantine-list and restore commands in process against a temporary state
 * directory and checks exit codes, error texts and output lines. Each test plants files under the
 * temporary folder, calls the fixture's runner and compares what comes back; the state directory
 * lives as long as the test, so later runs see the journal entries and quarantined items of
 * earlier ones. Steps within a test therefore depend on their order.
 */
#include "commands/scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "quarantine/vault.h"
#include "scan/state.h"
#include "support/temp_dir.h"

namespace kesto::commands {
namespace {

namespace fs = std::filesystem;
using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using scan::kPatternText;
using scan::StateDir;

// The pattern follows a prefix, so a detection needs a search inside the content, not just a match
// at its start.
const std::string kDetected = std::string("payload ") + kPatternText;

// The three commands behind the real command-line frame and dispatch: flags, client
// opening, exit codes and the one result writer.
class CommandsTest : public ::testing::Test {
 protected:
  // Keeps two error channels apart: error is the text of the returned outcome, err is what the run
  // itself wrote to the error stream. A run can fill one and leave the other empty.
  struct Ran {
    int code = 0;
    std::string error;
    std::vector<std::string> lines;  // standard output
    std::string err;                 // standard error
  };

  // Needs args to hold at least the command name, since the state directory is inserted right
  // after it: {"scan", "--path", p} becomes {"scan", "--data", state, "--path", p}.
  Ran Kesto(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--data", state_.path()});
    std::ostringstream out, err;
    cli::Outcome outcome = cli::Run(args, cli::Streams{out, err}, All());
    Ran ran{outcome.code, outcome.error.text(), {}, err.str()};
    std::istringstream lines(out.str());
    // Line breaks are dropped, and empty output gives no lines at all, which is how the tests tell
    // "printed nothing" from "printed []".
    for (std::string line; std::getline(lines, line);) ran.lines.push_back(line);
    return ran;
  }

  std::string Folder() const { return dir_.Join("folder"); }

  TempDir dir_;
  // Must stay declared after dir_, which it is built from: members are initialized in declaration
  // order.
  StateDir state_{dir_};
};

TEST_F(CommandsTest, ScanExitCodesFollowTheSummary) {
  dir_.WriteFile("folder/clean", "clean");
  Ran clean = Kesto({"scan", "--path", Folder()});
  EXPECT_EQ(clean.code, 0) << clean.error;
  ASSERT_EQ(clean.lines.size(), 1u);
  // The whole line must match, so an added or reordered field fails here. Only the duration may
  // vary, in forms such as "1.5ms" or "2s".
  EXPECT_TRUE(std::regex_match(
      clean.lines[0],
      std::regex(R"(\{"files":1,"detections":0,"quarantined":0,"skipped":0,"errors":0,)"
                 R"("definitions_sequence":7,"definitions_expired":false,"duration":"[0-9.]+m?s"\})")))
      << clean.lines[0];

  // The clean file is still in the folder, so the next summary counts 2 files and 1 detection.
  dir_.WriteFile("folder/evil.exe", kDetected);
  Ran detected = Kesto({"scan", "--path", Folder()});
  EXPECT_EQ(detected.code, 1) << detected.error;
  ASSERT_EQ(detected.lines.size(), 2u);  // the detection record, then the summary
  EXPECT_NE(detected.lines[0].find(R"("action":"reported")"), std::string::npos);
  EXPECT_TRUE(detected.lines[1].starts_with(R"({"files":2,"detections":1,)"));

  // The missing path counts as one error and raises the code from 1 to 2, though the detection is
  // still counted. The outcome's error text stays empty because the scan ran through to its
  // summary.
  Ran with_error = Kesto({"scan", "--path", Folder(), "--path", dir_.Join("missing")});
  EXPECT_EQ(with_error.code, 2);
  EXPECT_EQ(with_error.error, "");
  ASSERT_EQ(with_error.lines.size(), 3u);
  EXPECT_TRUE(with_error.lines[2].starts_with(
      R"({"files":2,"detections":1,"quarantined":0,"skipped":0,"errors":1,)"));
}

// Anyone who can write to the spool can fill it, and the events stay in the local journal
// anyway: a full spool is said once on standard error and changes neither the records,
// nor the summary, nor the exit code the scan earned.
TEST_F(CommandsTest, AFullEventSpoolDoesNotFailTheScan) {
  for (int i = 0; i < 1000; ++i) dir_.WriteFile("state/pending/stray-" + std::to_string(i), "x");
  dir_.WriteFile("folder/clean", "clean");
  const std::string note = "event spool full; local event journal retained\n";
  struct Case {
    std::string name;
    std::vector<std::string> detected;  // planted before the run
    int code;
    std::string summary_start;
  };
  const std::vector<Case> cases = {
      {"clean folder", {}, 0, R"({"files":1,"detections":0,"quarantined":0,"skipped":0,"errors":0,)"},
      {"two detections",
       {"a.exe", "b.exe"},
       1,
       R"({"files":3,"detections":2,"quarantined":0,"skipped":0,"errors":0,)"},
  };
  // The cases share one folder and must run in this order: the second adds two files to the clean
  // one, hence its 3 files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : c.detected) dir_.WriteFile("folder/" + name, kDetected);
    // The journal carries over between cases, so only growth is compared: 0 + 1 events for the
    // first case, 2 + 1 for the second.
    const size_t journaled = state_.Journal().size();
    Ran ran = Kesto({"scan", "--path", Folder()});
    EXPECT_EQ(ran.code, c.code) << ran.error;
    EXPECT_EQ(ran.error, "");
    // Equality, not a search, proves the note appears once even when the run records three events.
    EXPECT_EQ(ran.err, note);
    ASSERT_EQ(ran.lines.size(), c.detected.size() + 1);
    for (size_t i = 0; i < c.detected.size(); ++i) {
      EXPECT_NE(ran.lines[i].find(R"("type":"detection")"), std::string::npos) << ran.lines[i];
    }
    EXPECT_TRUE(ran.lines.back().starts_with(c.summary_start)) << ran.lines.back();
    // Every event of the run is in the journal: the detections and the closing one.
    EXPECT_EQ(state_.Journal().size(), journaled + c.detected.size() + 1);
  }
}

TEST_F(CommandsTest, ScanWithoutPathsFailsWithoutASummary) {
  Ran none = Kesto({"scan"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.error, "at least one explicit scan path required");
  EXPECT_TRUE(none.lines.empty());

  // An empty value is a different failure from a missing flag and has its own message.
  Ran empty = Kesto({"scan", "--path="});
  EXPECT_EQ(empty.code, 2);
  EXPECT_NE(empty.error.find("empty scan path"), std::string::npos) << empty.error;
}

// The demo's road: a detected file quarantined by a scan, listed, restored to a new file.
TEST_F(CommandsTest, QuarantineListAndRestoreRoundTrip) {
  Ran empty = Kesto({"quarantine-list"});
  EXPECT_EQ(empty.code, 0) << empty.error;
  EXPECT_EQ(empty.lines, std::vector<std::string>{"[]"});

  const std::string path = dir_.WriteFile("folder/evil.exe", kDetected);
  Ran scanned = Kesto({"scan", "--quarantine", "--path", Folder()});
  EXPECT_EQ(scanned.code, 1) << scanned.error;
  EXPECT_FALSE(fs::exists(path));

  Ran listed = Kesto({"quarantine-list"});
  EXPECT_EQ(listed.code, 0) << listed.error;
  ASSERT_EQ(listed.lines.size(), 1u);
  std::vector<quarantine::Metadata> items;
  // The generated ID is read back first, so that the exact text and field order can then be
  // checked around it. The comparison stops at the opening quote of created_at, whose value
  // changes with each run.
  ASSERT_TRUE(json::Decode(listed.lines[0], items).ok()) << listed.lines[0];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(listed.lines[0].starts_with(R"([{"id":")" + items[0].id + R"(","original":")" + path +
                                          R"(","sha256":")" + secure::Hash(kDetected) +
                                          R"(","detection":"Test.Pattern","created_at":")"))
      << listed.lines[0];

  // The refused restores come first on purpose: the final one uses the same ID and succeeds, which
  // shows that none of them consumed the item.
  Ran no_output = Kesto({"restore", "--id", items[0].id});
  EXPECT_EQ(no_output.code, 2);
  EXPECT_EQ(no_output.error, "explicit --output required; restore never overwrites files");

  const std::string existing = dir_.WriteFile("existing", "keep");
  Ran over = Kesto({"restore", "--id", items[0].id, "--output", existing});
  EXPECT_EQ(over.code, 2);
  EXPECT_NE(over.error.find("exists"), std::string::npos) << over.error;
  EXPECT_EQ(ReadFile(existing), "keep");

  // The last ID is all hex digits but only 62 long, so the length is checked as well as the
  // characters.
  for (const char* id : {"", "xyz", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd"}) {
    SCOPED_TRACE(id);
    Ran bad = Kesto({"restore", "--id", id, "--output", dir_.Join("out")});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.error, "invalid quarantine ID");
  }

  const std::string out = dir_.Join("restored.exe");
  Ran restored = Kesto({"restore", "--id", items[0].id, "--output", out});
  EXPECT_EQ(restored.code, 0) << restored.error;
  EXPECT_TRUE(restored.lines.empty());
  EXPECT_EQ(ReadFile(out), kDetected);
}

TEST_F(CommandsTest, QuarantineListFailsOnACorruptItemButIgnoresStrayFiles) {
  dir_.WriteFile("state/quarantine/notes.txt", "stray");
  Ran stray = Kesto({"quarantine-list"});
  EXPECT_EQ(stray.code, 0) << stray.error;
  EXPECT_EQ(stray.lines, std::vector<std::string>{"[]"});

  // An empty object parses, but is no item: it is not shown as one with an empty ID.
  const std::string empty_item = dir_.WriteFile("state/quarantine/{}.json", "{}");
  Ran empty = Kesto({"quarantine-list"});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.error, empty_item + ": invalid quarantine ID");
  EXPECT_TRUE(empty.lines.empty());
  // Removed so that the next failure can only come from the item planted below.
  fs::remove(empty_item);

  // Here the name is 64 hex digits, unlike "{}" above, and the content is what cannot be parsed.
  // One bad item fails the whole listing, with nothing printed.
  dir_.WriteFile("state/quarantine/" + std::string(64, 'a') + ".json", "{broken");
  Ran corrupt = Kesto({"quarantine-list"});
  EXPECT_EQ(corrupt.code, 2);
  EXPECT_FALSE(corrupt.error.empty());
  EXPECT_TRUE(corrupt.lines.empty());
}

}  // namespace
}  // namespace kesto::commands
