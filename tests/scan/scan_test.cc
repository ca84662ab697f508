#include "scan/scan.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/verdict_cache.h"
#include "scan/definitions.h"
#include "scan/definitions_cache.h"
#include "scan/internal/list.h"
#include "scan/internal/walk.h"
#include "scan/state.h"
#include "support/clamd_daemon.h"
#include "support/temp_dir.h"
#include "support/thread_priorities.h"

namespace kesto::scan {
namespace {

namespace fs = std::filesystem;
using kesto::testing::ReadFile;
using kesto::testing::TempDir;

// The pattern starts at offset 10, behind "MZ header ", so a match has to be found inside the
// content. Its digest is not the one in the digest rule, so a detection here comes from the
// pattern alone.
const std::string kDetected = std::string("MZ header ") + kPatternText + " trailer";

// One run over a folder of files beside the state directory.
class ScanTest : public ::testing::Test {
 protected:
  // The three are kept together because a run that fails can still have written records and filled
  // part of the summary.
  struct Ran {
    Error error;
    ScanSummary summary;
    std::vector<std::string> records;  // the output's lines
  };

  // Takes the options by value, since it points their output at a local stream: an output set by
  // the caller is overwritten, and tests that need their own stream call Scan directly. The text
  // is split into lines after the run, and a final newline adds no empty record.
  Ran RunScan(ScanOptions options, const ScanSeams& seams = {}, const Context& ctx = Context()) {
    std::ostringstream out;
    options.output = &out;
    Ran ran;
    ran.error = Scan(ctx, state_.client(), options, ran.summary, seams);
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) ran.records.push_back(line);
    return ran;
  }
  // Scans with default options: detections are reported and the files stay where they are, so a
  // test may run it repeatedly over the same folder.
  Ran RunScan(std::vector<std::string> paths) {
    ScanOptions options;
    options.paths = std::move(paths);
    return RunScan(options);
  }

  // The name may contain directories, as in "sub/two.bin". The returned path is compared with the
  // paths in records and events, so it has to be the spelling the walk reports.
  std::string Plant(const std::string& name, const std::string& content) {
    return dir_.WriteFile("folder/" + name, content);
  }
  std::string Folder() const { return dir_.Join("folder"); }

  static std::string DetectionRecord(const std::string& path, const std::string& name,
                                     const std::string& sha256, const std::string& action,
                                     const std::string& detail = "") {
    std::string text = R"({"time":"0001-01-01T00:00:00Z","type":"detection","path":")" + path +
                       R"(","name":")" + name + R"(","sha256":")" + sha256 + R"(","action":")" + action +
                       "\"";
    if (!detail.empty()) text += R"(,"detail":")" + detail + "\"";
    return text + "}";
  }

  // Declared before state_, which is constructed from it and, as members are destroyed in reverse
  // order, goes away before the directory does.
  TempDir dir_;
  StateDir state_{dir_};
};

TEST_F(ScanTest, ACleanFolderWritesNoRecordsAndRecordsTheClosingEvent) {
  Plant("one.txt", "plain text");
  Plant("sub/two.bin", std::string(100'000, 'x'));
  // An empty file is still a scanned file: the count of 3 below is one.txt, sub/two.bin and this
  // one.
  Plant("empty", "");
  Ran ran = RunScan({Folder()});
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  EXPECT_TRUE(ran.records.empty());
  EXPECT_EQ(ran.summary.files, 3);
  EXPECT_EQ(ran.summary.detections + ran.summary.errors + ran.summary.skipped + ran.summary.quarantined, 0);
  EXPECT_EQ(ran.summary.definitions_sequence, kSequence);
  EXPECT_FALSE(ran.summary.definitions_expired);
  EXPECT_FALSE(ran.summary.duration.empty());

  // With no detection, the closing event is the journal's one entry. Its detail repeats the
  // summary's counters as text.
  auto journal = state_.Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].type, "scan_finished");
  EXPECT_EQ(journal[0].action, "completed");
  EXPECT_EQ(journal[0].detail, "files=3 detections=0 errors=0 skipped=0 expired_definitions=false");
}

// One file matches by byte pattern and the other by digest, so both kinds of rule are covered.
// Their names also fix the order of the records: "evil.exe" sorts before "known.dat".
TEST_F(ScanTest, ADetectionIsReportedAsARecordAndAnEvent) {
  const std::string path = Plant("evil.exe", kDetected);
  const std::string known = Plant("known.dat", kDigestContent);
  Ran ran = RunScan({Folder()});
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  ASSERT_EQ(ran.records.size(), 2u);
  EXPECT_EQ(ran.records[0], DetectionRecord(path, kPatternName, secure::Hash(kDetected), "reported"));
  EXPECT_EQ(ran.records[1], DetectionRecord(known, kDigestName, secure::Hash(kDigestContent), "reported"));
  EXPECT_EQ(ran.summary.detections, 2);
  EXPECT_EQ(ran.summary.files, 2);
  EXPECT_EQ(ReadFile(path), kDetected);  // reported only

  auto journal = state_.Journal();
  // Two detection events and the closing event, which comes last at index 2.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].type, "detection");
  EXPECT_EQ(journal[0].action, "reported");
  EXPECT_EQ(journal[0].path, path);
  EXPECT_EQ(journal[0].name, kPatternName);
  EXPECT_EQ(journal[0].sha256, secure::Hash(kDetected));
  EXPECT_EQ(journal[0].level, "error");
  // The journalled event has a real time, unlike the output record, whose zero time
  // DetectionRecord expects.
  EXPECT_FALSE(journal[0].time.IsZero());
  EXPECT_EQ(journal[2].detail, "files=2 detections=2 errors=0 skipped=0 expired_definitions=false");
}

TEST_F(ScanTest, QuarantineMovesTheFileIntoTheVault) {
  const std::string path = Plant("evil.exe", kDetected);
  ScanOptions options;
  options.paths = {Folder()};
  options.quarantine = true;
  Ran ran = RunScan(options);
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  EXPECT_EQ(ran.summary.quarantined, 1);
  EXPECT_EQ(ran.summary.detections, 1);
  EXPECT_EQ(ran.summary.errors, 0);
  EXPECT_FALSE(fs::exists(path));

  auto items = quarantine::List(state_.path() + "/quarantine");
  ASSERT_TRUE(items.ok()) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  const quarantine::Metadata& item = (*items)[0];
  EXPECT_EQ(item.original, path);
  EXPECT_EQ(item.detection, kPatternName);
  ASSERT_EQ(ran.records.size(), 1u);
  EXPECT_EQ(ran.records[0],
            DetectionRecord(path, kPatternName, secure::Hash(kDetected), "quarantined", item.id));
  auto journal = state_.Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].action, "quarantined");
  EXPECT_EQ(journal[0].detail, item.id);
}

TEST_F(ScanTest, AFileChangedBeforeQuarantineIsAFailedQuarantineAndAnError) {
  const std::string path = Plant("evil.exe", kDetected);
  ScanOptions options;
  options.paths = {Folder()};
  options.quarantine = true;
  ScanSeams seams;
  // Called before a step of the vault's work, which is after the file was scanned. Appending at
  // this point makes the file differ from the content whose digest was detected.
  seams.vault.before = [&](quarantine::Step step) {
    // The stream is a temporary, so it is closed and its bytes are written by the end of this
    // statement, before the vault goes on.
    if (step == quarantine::Step::kOpenParent) std::ofstream(path, std::ios::app) << "appended";
    // Success lets the step proceed, so the refusal seen below comes from the vault's own
    // comparison and not from this hook.
    return Error();
  };
  Ran ran = RunScan(options, seams);
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  // The detection still counts although the quarantine failed; the failure adds one error and the
  // run itself succeeds. The record keeps the digest of the content as scanned.
  EXPECT_EQ(ran.summary.detections, 1);
  EXPECT_EQ(ran.summary.errors, 1);
  EXPECT_EQ(ran.summary.quarantined, 0);
  ASSERT_EQ(ran.records.size(), 1u);
  EXPECT_EQ(ran.records[0], DetectionRecord(path, kPatternName, secure::Hash(kDetected), "quarantine_failed",
                                            "source changed since detection; quarantine refused"));
  // The refused file stays at its path with the appended bytes, neither moved nor restored.
  EXPECT_EQ(ReadFile(path), kDetected + "appended");
}

// The engine's compiled patterns are kept in the state directory: a second run reads them
// instead of compiling (the file is not written again), and a damaged cache, or one that
// cannot be written at all (the decoded definitions' cache included), changes nothing in
// what a run reports.
TEST_F(ScanTest, CompiledPatternsAreKeptAndAnUnusableCacheChangesNothing) {
  Plant("evil.exe", kDetected);
  Plant("known.dat", kDigestContent);
  Plant("clean.txt", "nothing to see");
  const std::string cache_dir = state_.path() + "/" + std::string(kPatternCacheDir);

  const Ran first = RunScan({Folder()});
  ASSERT_TRUE(first.error.ok()) << first.error.text();
  ASSERT_EQ(first.records.size(), 2u);
  std::vector<fs::path> cached;
  for (const auto& entry : fs::directory_iterator(cache_dir)) cached.push_back(entry.path());
  ASSERT_EQ(cached.size(), 1u);
  const std::string cache_file = cached[0].string();
  const std::string stored = ReadFile(cache_file);
  struct stat before {};
  ASSERT_EQ(::stat(cache_file.c_str(), &before), 0);

  const Ran warm = RunScan({Folder()});
  ASSERT_TRUE(warm.error.ok()) << warm.error.text();
  EXPECT_EQ(warm.records, first.records);
  EXPECT_EQ(warm.summary.detections, first.summary.detections);
  struct stat after {};
  ASSERT_EQ(::stat(cache_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a warm cache is read, not compiled and written again";

  struct Case {
    std::string name;
    std::function<void()> damage;
    bool rebuilt;  // the cache file is sound again after the run
  };
  const std::vector<Case> cases = {
      {"truncated", [&] { fs::resize_file(cache_file, stored.size() / 2); }, true},
      {"overwritten", [&] { std::ofstream(cache_file, std::ios::trunc) << std::string(stored.size(), 'z'); },
       true},
      {"removed", [&] { fs::remove_all(cache_dir); }, true},
      {"the decoded definitions' directory a regular file, so nothing can be stored there",
       [&] {
         const std::string decoded = state_.path() + "/" + std::string(kDefinitionsCacheDir);
         fs::remove_all(decoded);
         std::ofstream(decoded) << "in the way";
       },
       true},
      {"a regular file where its directory belongs",
       [&] {
         fs::remove_all(cache_dir);
         std::ofstream(cache_dir) << "in the way";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const Ran ran = RunScan({Folder()});
    ASSERT_TRUE(ran.error.ok()) << ran.error.text();
    EXPECT_EQ(ran.records, first.records);
    EXPECT_EQ(ran.summary.files, first.summary.files);
    EXPECT_EQ(ran.summary.errors, 0);
    if (c.rebuilt) {
      EXPECT_EQ(ReadFile(cache_file), stored);
    } else {
      EXPECT_EQ(ReadFile(cache_dir), "in the way");
    }
  }
}

// With the decoded definitions cached, a run loads the compiled patterns only when it
// reads a file: a run over a folder of none leaves even a damaged pattern cache as it is,
// and the run over a folder of one file after it finds the damage, compiles, stores the
// patterns again and reports what the first run did.
TEST_F(ScanTest, ThePatternCacheIsReadOnlyWhenAFileIs) {
  Plant("evil.exe", kDetected);
  const std::string empty = dir_.Join("empty");
  fs::create_directories(empty);
  const Ran first = RunScan({Folder()});
  ASSERT_TRUE(first.error.ok()) << first.error.text();
  ASSERT_EQ(first.records.size(), 1u);
  std::vector<std::string> cached;
  for (const auto& entry : fs::directory_iterator(state_.path() + "/" + std::string(kPatternCacheDir))) {
    cached.push_back(entry.path().string());
  }
  ASSERT_EQ(cached.size(), 1u);
  const std::string stored = ReadFile(cached[0]);
  const std::string damaged = stored.substr(0, stored.size() / 2);
  std::ofstream(cached[0], std::ios::trunc | std::ios::binary) << damaged;

  const Ran none = RunScan({empty});
  ASSERT_TRUE(none.error.ok()) << none.error.text();
  EXPECT_TRUE(none.records.empty());
  EXPECT_EQ(none.summary.files + none.summary.errors + none.summary.skipped + none.summary.detections, 0);
  EXPECT_EQ(none.summary.definitions_sequence, kSequence);
  EXPECT_EQ(ReadFile(cached[0]), damaged);

  const Ran one = RunScan({Folder()});
  ASSERT_TRUE(one.error.ok()) << one.error.text();
  EXPECT_EQ(one.records, first.records);
  EXPECT_EQ(one.summary.files, 1);
  EXPECT_EQ(one.summary.errors, 0);
  EXPECT_EQ(ReadFile(cached[0]), stored);

  auto journal = state_.Journal();
  ASSERT_EQ(journal.size(), 5u);  // each run's detection and closing events
  EXPECT_EQ(journal[2].detail, "files=0 detections=0 errors=0 skipped=0 expired_definitions=false");
  EXPECT_EQ(journal[4].detail, journal[1].detail);
}

TEST_F(ScanTest, PathsThatCannotBeExaminedAreRecordedAndTheOtherRootsStillScanned) {
  const std::string plain = dir_.WriteFile("plain", "plain");
  Plant("evil.exe", kDetected);
  const std::string missing = dir_.Join("missing");
  Ran ran = RunScan({missing, plain + "/below", Folder()});
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  ASSERT_EQ(ran.records.size(), 3u);
  EXPECT_EQ(ran.records[0],
            R"({"error":"lstat )" + missing + R"(: no such file or directory","path":")" + missing + R"("})");
  EXPECT_EQ(ran.records[1],
            R"({"error":"lstat )" + plain + R"(/below: not a directory","path":")" + plain + R"(/below"})");
  EXPECT_NE(ran.records[2].find(R"("type":"detection")"), std::string::npos);
  EXPECT_EQ(ran.summary.errors, 2);
  EXPECT_EQ(ran.summary.files, 1);
  EXPECT_EQ(ran.summary.detections, 1);
}

TEST_F(ScanTest, LinksAreSkippedNotFollowedAndSoAreOversizedFiles) {
  // Both links lead to this detectable file, which lies outside the scanned folder. Following
  // either of them would show up as a detection.
  const std::string outside = dir_.WriteFile("outside/evil.exe", kDetected);
  fs::create_directories(Folder());
  fs::create_symlink(outside, Folder() + "/file-link");
  fs::create_directory_symlink(dir_.Join("outside"), Folder() + "/dir-link");
  const std::string big = Plant("big", "");
  // Grows the empty file to one byte past the engine's limit without writing content. A file of
  // exactly the limit is not covered here.
  ASSERT_EQ(::truncate(big.c_str(), engine::kMaxFileBytes + 1), 0);
  Ran ran = RunScan({Folder()});
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  // In byte order of the names: "big", "dir-link", "file-link". Skipped entries get a record and
  // their own counter but are not counted as files.
  EXPECT_EQ(ran.records, (std::vector<std::string>{
                             R"({"path":")" + big + R"(","status":"skipped"})",
                             R"({"path":")" + Folder() + R"(/dir-link","status":"skipped"})",
                             R"({"path":")" + Folder() + R"(/file-link","status":"skipped"})",
                         }));
  EXPECT_EQ(ran.summary.skipped, 3);
  EXPECT_EQ(ran.summary.files, 0);
  EXPECT_EQ(ran.summary.detections, 0);
}

// A pseudo file system's directory gives one skipped record and is not entered, whether
// it is a root or met on the way; the walk goes on past it.
TEST_F(ScanTest, PseudoFileSystemsAreSkippedAtTheirMountPoints) {
  Plant("evil.exe", kDetected);
  Ran ran = RunScan({"/proc", "/sys", "/proc/1", Folder()});
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  ASSERT_EQ(ran.records.size(), 4u);
  EXPECT_EQ(ran.records[0], R"({"path":"/proc","status":"skipped"})");
  EXPECT_EQ(ran.records[1], R"({"path":"/sys","status":"skipped"})");
  EXPECT_EQ(ran.records[2], R"({"path":"/proc/1","status":"skipped"})");
  EXPECT_NE(ran.records[3].find("evil.exe"), std::string::npos);
  EXPECT_EQ(ran.summary.skipped, 3);
  EXPECT_EQ(ran.summary.errors, 0);
  EXPECT_EQ(ran.summary.files, 1);
}

// A proc mounted inside the folder, in a mount namespace of a child process of its own so
// that the host's mounts stay as they are: the walk meets it between two files.
TEST_F(ScanTest, APseudoFileSystemMountedUnderARootIsSkippedThere) {
  Plant("a.exe", kDetected);
  Plant("z.exe", kDetected);
  fs::create_directories(Folder() + "/m");
  const std::string out = dir_.Join("child-records");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("proc", (Folder() + "/m").c_str(), "proc", 0, nullptr) != 0) ::_exit(77);
    ScanOptions options;
    options.paths = {Folder()};
    std::ofstream records(out);
    options.output = &records;
    ScanSummary summary;
    const Error err = Scan(Context(), state_.client(), options, summary);
    records << "skipped=" << summary.skipped << " errors=" << summary.errors << "\n";
    records.flush();
    ::_exit(err.ok() && records ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::istringstream lines(ReadFile(out));
  std::vector<std::string> records;
  for (std::string line; std::getline(lines, line);) records.push_back(line);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[0].find("/a.exe"), std::string::npos);
  EXPECT_EQ(records[1], R"({"path":")" + Folder() + R"(/m","status":"skipped"})");
  EXPECT_NE(records[2].find("/z.exe"), std::string::npos);
  EXPECT_EQ(records[3], "skipped=1 errors=0");
}

// Excluded entries are neither opened nor entered and give no record, not even for a
// root that does not exist; the rest is scanned as always.
TEST_F(ScanTest, ExcludedPathsAndPatternsAreLeftOut) {
  Plant("a/one.exe", kDetected);
  Plant("b.tmp", kDetected);
  Plant("c/keep.exe", kDetected);
  Plant("c/d/drop.log", kDetected);
  Plant("c/drop.log", kDetected);
  ScanOptions options;
  options.paths = {Folder(), dir_.Join("missing/root")};
  options.excludes = {Folder() + "/a/", Folder() + "/*.tmp", Folder() + "/**/*.log", dir_.Join("missing")};
  Ran ran = RunScan(options);
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  ASSERT_EQ(ran.records.size(), 1u);
  EXPECT_NE(ran.records[0].find("c/keep.exe"), std::string::npos);
  EXPECT_EQ(ran.summary.files, 1);
  EXPECT_EQ(ran.summary.errors + ran.summary.skipped, 0);

  options.excludes = {Folder()};
  ran = RunScan(options);
  ASSERT_TRUE(ran.error.ok());
  EXPECT_EQ(ran.summary.files, 0);
  EXPECT_EQ(ran.summary.errors, 1);  // the missing root is no longer excluded

  options.excludes = {"relative"};
  ran = RunScan(options);
  EXPECT_EQ(ran.error.text(), "exclusion relative is not an absolute path or pattern");
  EXPECT_TRUE(ran.records.empty());
}

// The verdicts of one run serve the next: the same records, counts, events and
// quarantine, without the files being read again; a file changed in any way, also with
// its modification time put back, is read again.
class ScanVerdictTest : public ScanTest {
 protected:
  // Files changed up to a minute ago count as settled.
  ScanSeams Settled() const {
    ScanSeams seams;
    seams.verdicts.now = [] { return Time::Now().Add(std::chrono::minutes(1)); };
    return seams;
  }
  std::unique_ptr<engine::VerdictCache> Cache() {
    auto definitions = DefinitionsForScan(state_.client().definitions_store(), true);
    EXPECT_TRUE(definitions.ok());
    engine_ = std::move(definitions->engine);
    engine::VerdictCache::Options options;
    options.now = [] { return Time::Now().Add(std::chrono::minutes(1)); };
    return std::make_unique<engine::VerdictCache>(state_.path() + "/verdict-cache", *engine_, options);
  }
  ScanOptions Options() const {
    ScanOptions options;
    options.paths = {Folder()};
    return options;
  }
  std::unique_ptr<engine::Engine> engine_;
};

TEST_F(ScanVerdictTest, ASecondRunGivesTheSameResultsFromTheKeptVerdicts) {
  const std::string evil = Plant("evil.exe", kDetected);
  Plant("clean.txt", "plain text");
  Plant("sub/known.dat", kDigestContent);
  Ran first = RunScan(Options(), Settled());
  ASSERT_TRUE(first.error.ok()) << first.error.text();
  EXPECT_EQ(Cache()->size(), 3u);
  Ran second = RunScan(Options(), Settled());
  ASSERT_TRUE(second.error.ok()) << second.error.text();
  EXPECT_EQ(second.records, first.records);
  second.summary.duration = first.summary.duration;  // the only field that may differ
  EXPECT_EQ(json::Encode(second.summary, json::Style::kCompact).value(),
            json::Encode(first.summary, json::Style::kCompact).value());
  auto journal = state_.Journal();
  ASSERT_EQ(journal.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(journal[i + 3].type, journal[i].type);
    EXPECT_EQ(journal[i + 3].path, journal[i].path);
    EXPECT_EQ(journal[i + 3].name, journal[i].name);
    EXPECT_EQ(journal[i + 3].sha256, journal[i].sha256);
    EXPECT_EQ(journal[i + 3].detail, journal[i].detail);
  }
  // A kept detection is quarantined as a fresh one is.
  ScanOptions quarantine = Options();
  quarantine.quarantine = true;
  Ran third = RunScan(quarantine, Settled());
  ASSERT_TRUE(third.error.ok()) << third.error.text();
  EXPECT_EQ(third.summary.quarantined, 2);
  EXPECT_EQ(third.summary.errors, 0);
  EXPECT_FALSE(fs::exists(evil));
}

TEST_F(ScanVerdictTest, AKeptVerdictIsUsedWithoutReadingTheFile) {
  const std::string path = Plant("clean.txt", "plain text");
  ASSERT_TRUE(RunScan(Options(), Settled()).error.ok());
  // A verdict that no read of the file could give: only the cache can have answered.
  auto cache = Cache();
  auto info = platform::StatNoFollow(path);
  ASSERT_TRUE(info.ok());
  engine::Finding forged;
  forged.path = path;
  forged.sha256 = std::string(64, 'c');
  forged.name = "Only.In.The.Cache";
  forged.rule_id = "r-cache";
  forged.size = info->size;
  forged.state = *info;
  cache->Store(forged);
  ASSERT_TRUE(cache->Save().ok());
  Ran ran = RunScan(Options(), Settled());
  ASSERT_TRUE(ran.error.ok());
  ASSERT_EQ(ran.records.size(), 1u);
  EXPECT_EQ(ran.records[0], DetectionRecord(path, "Only.In.The.Cache", std::string(64, 'c'), "reported"));
}

TEST_F(ScanVerdictTest, AFileChangedWithItsModificationTimePutBackIsReadAgain) {
  const std::string clean = std::string(kDetected.size(), 'x');
  const std::string path = Plant("file.bin", clean);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(RunScan(Options(), Settled()).error.ok());
  EXPECT_EQ(Cache()->size(), 1u);
  // Same size, new content, the old modification time restored: only the change time moved.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << kDetected;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Ran ran = RunScan(Options(), Settled());
  ASSERT_TRUE(ran.error.ok());
  ASSERT_EQ(ran.records.size(), 1u);
  EXPECT_EQ(ran.records[0], DetectionRecord(path, kPatternName, secure::Hash(kDetected), "reported"));
}

// Entries that the engine would skip unread get their records from the walk's own look at
// them, in their place among files kept from the last run and files read again.
TEST_F(ScanVerdictTest, SkippedEntriesKeepTheirPlaceAmongKeptAndScannedFiles) {
  const std::string a = Plant("a.exe", kDetected);
  fs::create_symlink(a, Folder() + "/b-link");
  const std::string big = Plant("c-big", "");
  ASSERT_EQ(::truncate(big.c_str(), engine::kMaxFileBytes + 1), 0);
  ASSERT_EQ(::mkfifo((Folder() + "/d-fifo").c_str(), 0600), 0);
  const std::string e = Plant("e.exe", kDetected);
  Plant("f.txt", "plain text");
  const std::string g = Plant("g/known.dat", kDigestContent);
  fs::create_directory_symlink(Folder() + "/g", Folder() + "/h-dir-link");
  const std::string i = Plant("i.exe", kDetected);
  const std::vector<std::string> expected = {
      DetectionRecord(a, kPatternName, secure::Hash(kDetected), "reported"),
      R"({"path":")" + Folder() + R"(/b-link","status":"skipped"})",
      R"({"path":")" + big + R"(","status":"skipped"})",
      R"({"path":")" + Folder() + R"(/d-fifo","status":"skipped"})",
      DetectionRecord(e, kPatternName, secure::Hash(kDetected), "reported"),
      DetectionRecord(g, kDigestName, secure::Hash(kDigestContent), "reported"),
      R"({"path":")" + Folder() + R"(/h-dir-link","status":"skipped"})",
      DetectionRecord(i, kPatternName, secure::Hash(kDetected), "reported"),
  };
  Ran first = RunScan(Options(), Settled());
  ASSERT_TRUE(first.error.ok()) << first.error.text();
  EXPECT_EQ(first.records, expected);
  EXPECT_EQ(first.summary.skipped, 4);
  EXPECT_EQ(first.summary.files, 5);
  EXPECT_EQ(Cache()->size(), 5u);
  // Kept verdicts for all but e.exe, which is read again: the records stay as they were.
  std::ofstream(e, std::ios::binary | std::ios::app) << "";
  ASSERT_EQ(::utimensat(AT_FDCWD, e.c_str(), nullptr, 0), 0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Ran again = RunScan(Options(), Settled());
    ASSERT_TRUE(again.error.ok()) << again.error.text();
    EXPECT_EQ(again.records, expected);
    EXPECT_EQ(again.summary.skipped, 4);
    EXPECT_EQ(again.summary.files, 5);
    EXPECT_EQ(again.summary.detections, 4);
  }
}

TEST_F(ScanVerdictTest, FilesChangedWithinTheLastSecondAndDaemonRunsAreNotKept) {
  Plant("fresh.txt", "just written");
  ASSERT_TRUE(RunScan(Options()).error.ok());  // the real clock: the file changed just now
  EXPECT_EQ(Cache()->size(), 0u);
  ScanOptions daemon = Options();
  daemon.clamd = "unix://" + dir_.Join("no-daemon.sock");
  ASSERT_TRUE(RunScan(daemon, Settled()).error.ok());
  EXPECT_EQ(Cache()->size(), 0u);
}

// A run for a person keeps normal priority everywhere; a background run's file workers
// (at most as many as asked for) are at idle CPU and I/O priority, and the caller's own
// thread stays as the caller set it. Read back from the system while the run goes on.
TEST_F(ScanTest, BackgroundRunsScanAtIdlePriorityAndOthersDoNot) {
  for (int i = 0; i < 20; ++i) Plant("evil-" + std::to_string(i) + ".exe", kDetected);
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "normal");
    testing::PriorityProbe probe;
    std::ostream out(&probe);
    ScanOptions options;
    options.paths = {Folder()};
    options.output = &out;
    options.background = background;
    options.workers = 2;
    ScanSummary summary;
    ASSERT_TRUE(Scan(Context(), state_.client(), options, summary).ok());
    const auto readings = probe.readings();
    ASSERT_EQ(readings.size(), 20u);
    for (const auto& reading : readings) {
      EXPECT_FALSE(reading.writer_priority.idle_cpu || reading.writer_priority.idle_io);
      size_t idle = 0;
      for (const auto& task : reading.tasks) {
        EXPECT_EQ(task.idle_cpu, task.idle_io) << task.tid;
        if (task.idle_cpu) ++idle;
      }
      if (background) {
        EXPECT_GE(idle, 1u);
        EXPECT_LE(idle, 2u);
      } else {
        EXPECT_EQ(idle, 0u);
      }
    }
  }
}

// Entries in byte order of their names, depth first, each directory's contents right
// after it: "B" < "a" < "a-x", and a's contents come before "a-x".
TEST_F(ScanTest, TheWalkIsInByteOrderAndDepthFirst) {
  // Planted in an order different from the expected one, so the result cannot simply be the order
  // of creation. Each file is detectable, so each one leaves a record that shows its position.
  for (const char* name : {"a-x", "B", "a/z", "a/b/c", "b"}) Plant(name, kDetected);
  Ran ran = RunScan({Folder()});
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  std::vector<std::string> paths;
  for (const auto& record : ran.records) {
    model::Event event;
    ASSERT_TRUE(json::Decode(record, event).ok());
    // Cuts off the folder and the slash after it, leaving the name relative to the root.
    paths.push_back(event.path.substr(Folder().size() + 1));
  }
  // Not the same as sorting whole paths: '-' (0x2D) is below '/' (0x2F), so a plain sort would put
  // "a-x" before "a/b/c". The walk compares names within one directory, where "a" is a prefix of
  // "a-x" and comes first with all its contents.
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a/b/c", "a/z", "a-x", "b"}));
}

// The state directory is never entered. A directory named like a vault's hold directory
// is walked like any other: only a hold directory that this run's Put has open is skipped
// (by its identity), or anyone could hide files from every scan by naming a folder so.
TEST_F(ScanTest, TheStateDirectoryIsNeverEnteredAndHoldLookalikesAre) {
  // Something detectable in the vault's directory and in directories named like holds.
  dir_.WriteFile("state/quarantine/planted.exe", kDetected);
  // Three forms of lookalike: the prefix with 64 characters after it, the bare prefix with a
  // nested directory, and a regular file whose name starts with the prefix.
  Plant(".kesto-hold-" + std::string(64, 'a') + "/source", kDetected);
  Plant(".kesto-hold-/nested/evil.exe", kDetected);
  Plant(".kesto-hold-file", kDetected);
  // The one number serves for files, detections and records alike, because each planted file is
  // detectable and is reported once.
  struct Case {
    std::string name;
    std::vector<std::string> roots;
    int64_t files;
  };
  // The parent of the state directory gives 3 and not 4: the three files under the folder count,
  // while planted.exe in the vault's directory does not. Naming the state directory, or a
  // directory inside it, as a root gives nothing and is no error.
  const std::vector<Case> cases = {
      {"root inside the state directory", {state_.path() + "/quarantine"}, 0},
      {"the state directory itself", {state_.path()}, 0},
      {"a parent of the state directory", {dir_.path().string()}, 3},
      {"the folder with hold lookalikes", {Folder()}, 3},
      {"a hold lookalike named as a root", {Folder() + "/.kesto-hold-" + std::string(64, 'a')}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = RunScan(c.roots);
    ASSERT_TRUE(ran.error.ok()) << ran.error.text();
    EXPECT_EQ(ran.summary.files, c.files);
    EXPECT_EQ(ran.summary.detections, c.files);
    EXPECT_EQ(ran.summary.errors, 0);
    EXPECT_EQ(ran.records.size(), static_cast<size_t>(c.files));
    // Matching counts alone could hide a wrong file, so each record must also name a path under a
    // lookalike, which planted.exe is not.
    for (const auto& record : ran.records) EXPECT_NE(record.find("/.kesto-hold-"), std::string::npos);
  }

  // Quarantine takes the files out of the lookalikes too, through hold directories of its
  // own that the walk does not meet.
  ScanOptions options;
  // The runs above only reported, so all three files are still in place to be quarantined.
  options.paths = {Folder()};
  options.quarantine = true;
  Ran ran = RunScan(options);
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  EXPECT_EQ(ran.summary.quarantined, 3);
  EXPECT_EQ(ran.summary.detections, 3);
  EXPECT_EQ(ran.summary.errors, 0);
  EXPECT_FALSE(fs::exists(Folder() + "/.kesto-hold-" + std::string(64, 'a') + "/source"));
}

// --data may name the state directory through a link, and a root may reach it through
// another: the walk then meets it under a path that no spelling of --data begins. It is
// recognised by identity and never entered, so a quarantining scan leaves the vault, the
// spool and the journal where they are.
TEST_F(ScanTest, TheStateDirectoryIsRecognisedHoweverItIsSpelled) {
  const std::string in_vault = dir_.WriteFile("state/quarantine/planted.exe", kDetected);
  const std::string in_spool = dir_.WriteFile("state/pending/planted.json", kDetected);
  const std::string data_link = dir_.Join("data-link");
  const std::string other_link = dir_.Join("other-link");
  fs::create_directory_symlink(state_.path(), data_link);
  fs::create_directory_symlink(state_.path(), other_link);
  struct Case {
    std::string name;
    std::string data;  // how --data names the state directory
    std::vector<std::string> roots;
    int64_t quarantined;
  };
  const std::vector<Case> cases = {
      {"--data through a link, a parent of its target scanned", data_link, {dir_.path().string()}, 1},
      {"--data through a link, its target scanned", data_link, {state_.path()}, 0},
      {"--data through a link, the vault scanned", data_link, {state_.path() + "/quarantine"}, 0},
      {"the vault reached through another link", state_.path(), {other_link + "/quarantine"}, 0},
      {"a vault file reached through another link",
       state_.path(),
       {other_link + "/quarantine/planted.exe"},
       0},
      {"the spool reached through another link", data_link, {other_link + "/./pending/"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Plant("evil.exe", kDetected);
    auto client = client::Client::Open(c.data, WithDefinitionUsers());
    ASSERT_TRUE(client.ok()) << client.error().text();
    ScanOptions options;
    options.paths = c.roots;
    options.quarantine = true;
    ScanSummary summary;
    Error err = Scan(Context(), **client, options, summary);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(summary.quarantined, c.quarantined);
    EXPECT_EQ(summary.detections, c.quarantined);
    EXPECT_EQ(summary.errors, 0);
    EXPECT_EQ(ReadFile(in_vault), kDetected);
    EXPECT_EQ(ReadFile(in_spool), kDetected);
    EXPECT_TRUE(fs::exists(state_.path() + "/events.ndjson"));
  }
}

// "state-other" begins with the text "state". Comparing path strings without regard to the
// separator would take it for part of the state directory and leave it out.
TEST_F(ScanTest, AStateDirectoryPrefixDoesNotHideItsSiblings) {
  dir_.WriteFile("state-other/evil.exe", kDetected);
  Ran ran = RunScan({dir_.Join("state-other")});
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  EXPECT_EQ(ran.summary.detections, 1);
}

// The same file reached from several roots, in every order of overlap.
TEST_F(ScanTest, EachFileIsScannedOncePerRun) {
  Plant("sub/evil.exe", kDetected);
  Plant("clean", "clean");
  // Shares the prefix "sub" with the directory that is also given as a root. It must be scanned
  // even when "sub" was covered before it.
  Plant("sub-sibling/evil.exe", kDetected);
  const std::string sub = Folder() + "/sub";
  // The same root twice, a parent before its child, a child before its parent, and a single file
  // before the directories that contain it. "/./sub/../sub/" is another spelling of sub and must
  // not count as a new place.
  const std::vector<std::vector<std::string>> orders = {
      {Folder(), Folder()},
      {Folder(), sub, Folder() + "/./sub/../sub/", sub + "/evil.exe"},
      {sub, Folder()},
      {sub + "/evil.exe", sub, Folder()},
  };
  for (const auto& roots : orders) {
    SCOPED_TRACE(::testing::PrintToString(roots));
    Ran ran = RunScan(roots);
    ASSERT_TRUE(ran.error.ok()) << ran.error.text();
    // Three distinct files whatever the roots: sub/evil.exe, clean and sub-sibling/evil.exe. The
    // first and last are detected.
    EXPECT_EQ(ran.summary.files, 3);
    EXPECT_EQ(ran.summary.detections, 2);
    EXPECT_EQ(ran.records.size(), 2u);
  }
}

TEST_F(ScanTest, RelativeRootsAreScannedUnderTheirAbsolutePaths) {
  const std::string path = Plant("evil.exe", kDetected);
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back straight after the run,
  // ahead of the assertions that can leave the test early.
  fs::current_path(dir_.path());
  Ran ran = RunScan({"folder"});
  fs::current_path(previous);
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  ASSERT_EQ(ran.records.size(), 1u);
  EXPECT_EQ(ran.records[0], DetectionRecord(path, kPatternName, secure::Hash(kDetected), "reported"));
}

// Not a ScanTest case, because that fixture's definitions are valid for another 24 hours. These
// expired an hour ago, though 47 hours after their creation, so only the expiry is out of the
// ordinary.
TEST(ScanExpiredTest, ExpiredDefinitionsStillScan) {
  TempDir dir;
  StateDir state(dir, std::chrono::hours(-1));
  dir.WriteFile("folder/evil.exe", kDetected);
  ScanOptions options;
  options.paths = {dir.Join("folder")};
  ScanSummary summary;
  Error err = Scan(Context(), state.client(), options, summary);
  ASSERT_TRUE(err.ok()) << err.text();
  // Expiry is reported in the summary and in the closing event, but it neither fails the run nor
  // stops detection.
  EXPECT_TRUE(summary.definitions_expired);
  EXPECT_EQ(summary.detections, 1);
  auto journal = state.Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().detail, "files=1 detections=1 errors=0 skipped=0 expired_definitions=true");
}

TEST_F(ScanTest, RunsThatCannotStartOrGoOnEndWithTheirError) {
  Plant("evil.exe", kDetected);
  Ran none = RunScan(std::vector<std::string>{});
  EXPECT_EQ(none.error.text(), "at least one explicit scan path required");

  // An ended context stops the run at the first entry: nothing counted, no closing event;
  // cancelled, or past its deadline.
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  auto [late, late_scope] = Context().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  ScanOptions options;
  options.paths = {Folder()};
  for (const auto& [ended, reason] :
       {std::pair{ctx, Context::Canceled()}, std::pair{late, Context::DeadlineExceeded()}}) {
    SCOPED_TRACE(reason.text());
    Ran cancelled = RunScan(options, {}, ended);
    EXPECT_TRUE(cancelled.error.Is(reason)) << cancelled.error.text();
    EXPECT_TRUE(cancelled.summary.duration.empty());
    EXPECT_EQ(cancelled.summary.definitions_sequence, kSequence);
    EXPECT_TRUE(cancelled.records.empty());
    EXPECT_TRUE(state_.Journal().empty());
  }

  // Output that cannot be written ends the run at the first record.
  std::ostream broken(nullptr);
  options.output = &broken;
  ScanSummary summary;
  Error err = Scan(Context(), state_.client(), options, summary);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(summary.duration.empty());
  EXPECT_TRUE(state_.Journal().empty());

  fs::remove(state_.path() + "/definitions.json");
  Ran missing = RunScan({Folder()});
  EXPECT_TRUE(missing.error.IsNotFound()) << missing.error.text();
}

// An output stream that ends the run's context once the first record is pushed out.
class CancellingBuffer : public std::stringbuf {
 public:
  // Keeps a reference, so the scope must outlive the buffer.
  explicit CancellingBuffer(const CancelScope& cancel) : cancel_(cancel) {}

 protected:
  // Reached when the stream is flushed, so the test depends on Scan flushing after a record. It
  // may run more than once. Returning the base result keeps the stream good, so that the run ends
  // through its context and not through a failed write.
  int sync() override {
    cancel_();
    return std::stringbuf::sync();
  }

 private:
  const CancelScope& cancel_;
};

// Files are scanned ahead of the records: a run stopped meanwhile still reports what it
// scanned, in walk order, each detection with its event, and reports nothing for the files
// the stop cut short.
TEST_F(ScanTest, AStoppedRunReportsWhatItScannedInWalkOrder) {
  // Forty files, "aa" to "eh", in one flat folder. With names of equal length and no
  // subdirectories, walk order is the same as sorted order, which is what the checks below rely
  // on.
  std::vector<std::string> planted;
  for (char first = 'a'; first <= 'e'; ++first) {
    for (char second = 'a'; second <= 'h'; ++second) planted.push_back(Plant({first, second}, kDetected));
  }
  auto [ctx, cancel] = Context().WithCancel();
  const CancelScope& cancel_scope = cancel;  // clang 14 cannot capture a structured binding
  CancellingBuffer buffer(cancel_scope);
  std::ostream out(&buffer);
  ScanOptions options;
  options.paths = {Folder()};
  options.output = &out;
  ScanSummary summary;
  Error err = Scan(ctx, state_.client(), options, summary);
  EXPECT_TRUE(err.Is(Context::Canceled())) << err.text();

  // How many files were scanned before the stop took effect varies from run to run, so the count
  // is only bounded: at least one, at most the 40 planted.
  std::istringstream lines(buffer.str());
  std::vector<std::string> recorded;
  for (std::string line; std::getline(lines, line);) {
    model::Event event;
    ASSERT_TRUE(json::Decode(line, event).ok()) << line;
    EXPECT_EQ(event.type, "detection") << line;
    recorded.push_back(event.path);
  }
  ASSERT_FALSE(recorded.empty());
  EXPECT_LE(recorded.size(), planted.size());
  EXPECT_TRUE(std::is_sorted(recorded.begin(), recorded.end()));
  // In a sorted list equal paths are neighbours, so finding no equal pair means that no file was
  // reported twice.
  EXPECT_EQ(std::adjacent_find(recorded.begin(), recorded.end()), recorded.end());
  std::vector<std::string> journaled;
  for (const model::Event& event : state_.Journal()) journaled.push_back(event.path);
  // Compares paths and order one for one. It also shows that there is no closing event, which
  // would add an entry to the journal's list.
  EXPECT_EQ(journaled, recorded);
}

// A journal that cannot be appended to (its name is taken by a directory): the detection
// gets an error record and counts, and the closing event's failure ends the run with the
// summary complete.
TEST_F(ScanTest, JournalFailuresAreCountedAndTheClosingOneEndsTheRun) {
  const std::string path = Plant("evil.exe", kDetected);
  // With a directory under the journal's name, the journal cannot be opened as a file.
  fs::create_directories(state_.path() + "/events.ndjson");
  Ran ran = RunScan({Folder()});
  ASSERT_FALSE(ran.error.ok());
  // The detection and the error record for its failed event. The closing event's failure is
  // returned as the run's error and gets no record.
  ASSERT_EQ(ran.records.size(), 2u);
  EXPECT_EQ(ran.records[0], DetectionRecord(path, kPatternName, secure::Hash(kDetected), "reported"));
  // The error record has the one key "error".
  EXPECT_TRUE(ran.records[1].starts_with(R"({"error":")")) << ran.records[1];
  EXPECT_EQ(ran.records[1].find(R"("path")"), std::string::npos);
  // One for the detection's event and one for the closing event.
  EXPECT_EQ(ran.summary.errors, 2);
  EXPECT_EQ(ran.summary.detections, 1);
  // Unlike a cancelled run, this one got through all its files, so the duration is set although an
  // error is returned.
  EXPECT_FALSE(ran.summary.duration.empty());
}

// Adds a daemon to the scan fixture. The daemon is static and so lasts for the suite, while the
// folder and the state directory are new for each test.
class ScanClamdTest : public ScanTest {
 protected:
  static void SetUpTestSuite() {
    testing::ClamdDaemon::Options options;
    // The text is absent from the test's own definitions, so a detection of it can only come from
    // the daemon.
    options.signatures = {{"Kesto.Daemon.Only", HexLower("ONLY-THE-DAEMON-KNOWS")}};
    daemon_ = std::make_unique<testing::ClamdDaemon>(options);
  }
  static void TearDownTestSuite() { daemon_.reset(); }
  // A fatal failure in SetUp keeps the test's body from running, so a missing daemon shows up as
  // this message and not as confusing scan results.
  void SetUp() override { ASSERT_TRUE(daemon_->running()) << "the ClamAV daemon is needed for these tests"; }
  static std::unique_ptr<testing::ClamdDaemon> daemon_;
};

std::unique_ptr<testing::ClamdDaemon> ScanClamdTest::daemon_;

TEST_F(ScanClamdTest, ADaemonsNameReplacesTheEnginesResult) {
  const std::string only_daemon = Plant("a-daemon.bin", "xx ONLY-THE-DAEMON-KNOWS xx");
  const std::string engine_only = Plant("b-engine.exe", kDetected);
  Plant("c-clean", "clean");
  for (const std::string& address : {daemon_->unix_address(), daemon_->tcp_address()}) {
    SCOPED_TRACE(address);
    ScanOptions options;
    options.paths = {Folder()};
    options.clamd = address;
    Ran ran = RunScan(options);
    ASSERT_TRUE(ran.error.ok()) << ran.error.text();
    EXPECT_EQ(ran.summary.files, 3);
    EXPECT_EQ(ran.summary.detections, 2);
    EXPECT_EQ(ran.summary.errors, 0);
    ASSERT_EQ(ran.records.size(), 2u);
    EXPECT_EQ(ran.records[0], DetectionRecord(only_daemon, "Kesto.Daemon.Only.UNOFFICIAL",
                                              secure::Hash("xx ONLY-THE-DAEMON-KNOWS xx"), "reported"));
    // The daemon finds nothing here; the engine's detection stands.
    EXPECT_EQ(ran.records[1],
              DetectionRecord(engine_only, kPatternName, secure::Hash(kDetected), "reported"));
  }
}

TEST_F(ScanTest, AnUnreachableDaemonIsAnErrorPerFileAndTheEnginesResultsStand) {
  const std::string clean = Plant("a-clean", "clean");
  const std::string evil = Plant("b-evil.exe", kDetected);
  // Nothing listens at this path, so asking the daemon fails for each file.
  const std::string address = "unix://" + dir_.Join("no-daemon.sock");
  ScanOptions options;
  options.paths = {Folder()};
  options.clamd = address;
  Ran ran = RunScan(options);
  ASSERT_TRUE(ran.error.ok()) << ran.error.text();
  EXPECT_EQ(ran.summary.files, 2);
  // One error per file, yet both files still count as scanned and the run succeeds.
  EXPECT_EQ(ran.summary.errors, 2);
  EXPECT_EQ(ran.summary.detections, 1);
  ASSERT_EQ(ran.records.size(), 3u);
  EXPECT_TRUE(ran.records[0].starts_with(R"({"error":")")) << ran.records[0];
  // Only the two ends of the line are compared, since the text between them is the connection
  // error's own wording.
  EXPECT_TRUE(ran.records[0].ends_with(R"(","path":")" + clean + "\"}")) << ran.records[0];
  EXPECT_TRUE(ran.records[1].ends_with(R"(","path":")" + evil + "\"}")) << ran.records[1];
  // For one file the error record comes first and the engine's detection after it.
  EXPECT_EQ(ran.records[2], DetectionRecord(evil, kPatternName, secure::Hash(kDetected), "reported"));
}

TEST(DurationTextTest, RoundsToMillisecondsAndWritesEveryUnitBelowTheLargest) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string text;
  };
  // Rounding comes before the split into units: 59.9996 s becomes 60,000 ms and so "1m0s", not
  // "60s". Half a millisecond rounds up, and anything less is dropped. Zero units below the
  // largest are written, as in "1h0m1s", but trailing zeros of the fraction are not. Hours are the
  // largest unit: 90,061.1 s is 25 h, 1 min and 1.1 s.
  const std::vector<Case> cases = {
      {0, "0s"},
      {499'999, "0s"},
      {500'000, "1ms"},
      {250'000'000, "250ms"},
      {999'499'999, "999ms"},
      {999'500'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'020'000'000, "1.02s"},
      {59'999'600'000, "1m0s"},
      {123'004'000'000, "2m3.004s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'601'000'400'000, "1h0m1s"},
      {90'061'100'000'000, "25h1m1.1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.text);
  }
}

// A directory that vanishes, or is replaced by a link, between its visit and its listing:
// the failure is reported against it, nothing behind a link is visited, and the walk goes
// on with its siblings.
// Each entry comes with its own metadata, a link's the link's, taken without a look at the
// whole path again; what the run keys its verdicts on must be what a look of its own gives.
TEST(WalkTest, GivesEachEntryItsOwnMetadata) {
  TempDir dir;
  dir.WriteFile("root/file", "content");
  dir.WriteFile("root/sub/inner", "more content");
  fs::create_symlink(dir.Join("root/file"), dir.Join("root/link"));
  size_t visits = 0;
  Error err = Walk(dir.Join("root"),
                   [&](const std::string& path, bool directory, const platform::FileInfo* info,
                       const Error& error) -> Result<Visit> {
                     ++visits;
                     SCOPED_TRACE(path);
                     EXPECT_TRUE(error.ok());
                     if (info == nullptr) {
                       ADD_FAILURE() << "no metadata";
                       return Visit::kContinue;
                     }
                     auto own = platform::StatNoFollow(path);
                     if (!own.ok()) {
                       ADD_FAILURE() << own.error().text();
                       return Visit::kContinue;
                     }
                     EXPECT_TRUE(info->SameFile(*own));
                     EXPECT_EQ(info->size, own->size);
                     EXPECT_EQ(info->regular, own->regular);
                     EXPECT_EQ(info->directory, own->directory);
                     EXPECT_EQ(info->directory, directory);
                     EXPECT_EQ(info->symlink, own->symlink);
                     EXPECT_EQ(info->symlink, path.ends_with("/link"));
                     EXPECT_EQ(info->modified, own->modified);
                     EXPECT_EQ(info->changed, own->changed);
                     return Visit::kContinue;
                   });
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(visits, 5u);  // root, file, link, sub, inner
}

// A directory whose entries take several reads of the system's listing: every entry once,
// in byte order, each with its metadata, as the directory beside it of one entry.
TEST(WalkTest, ADirectoryOfManyReadsIsListedWhole) {
  TempDir dir;
  std::vector<std::string> expected = {"/root/"};
  const std::string padding(180, 'n');  // about 200 bytes of listing per entry: over 100 KiB in all
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) names.push_back(padding + std::to_string(i));
  std::sort(names.begin(), names.end());
  expected.push_back("/root/many/");
  for (const std::string& name : names) {
    dir.WriteFile("root/many/" + name, "x");
    expected.push_back("/root/many/" + name);
  }
  dir.WriteFile("root/one/file", "x");
  expected.push_back("/root/one/");
  expected.push_back("/root/one/file");
  for (size_t listers : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(listers);
    WalkAhead ahead;
    ahead.listers = listers;
    ahead.may_list = [](const std::string&, const platform::FileInfo&) { return true; };
    std::vector<std::string> seen;
    Error err = Walk(
        dir.Join("root"),
        [&](const std::string& path, bool directory, const platform::FileInfo* info,
            const Error& error) -> Result<Visit> {
          EXPECT_TRUE(error.ok()) << error.text();
          EXPECT_NE(info, nullptr) << path;
          seen.push_back(path.substr(dir.path().string().size()) + (directory ? "/" : ""));
          return Visit::kContinue;
        },
        ahead);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(seen, expected);
  }
}

// What a walk of dir's root visits, one line each: the path below dir (a directory's with
// a slash), its inode and size where the walk has its metadata, and its error. A directory
// whose path ends in skip is not entered.
std::vector<std::string> WalkLines(const TempDir& dir, const WalkAhead& ahead, const std::string& skip = "") {
  std::vector<std::string> seen;
  Error err = Walk(
      dir.Join("root"),
      [&](const std::string& path, bool directory, const platform::FileInfo* info,
          const Error& error) -> Result<Visit> {
        std::string entry = path.substr(dir.path().string().size()) + (directory ? "/" : "");
        if (info != nullptr) entry += " " + std::to_string(info->inode) + " " + std::to_string(info->size);
        if (!error.ok()) entry += " " + error.text();
        seen.push_back(entry);
        return !skip.empty() && path.ends_with(skip) ? Visit::kSkipDirectory : Visit::kContinue;
      },
      ahead);
  EXPECT_TRUE(err.ok()) << err.text();
  return seen;
}

// A directory opened after its parent's listing, by its path or relative to the parent's
// kept descriptor, is refused when it was replaced by a link or by anything else that is not
// a directory meanwhile; relative to the kept parent, a link put in place of the parent's
// own path is not followed either: the directory listed is the one the parent held.
TEST(WalkTest, ADirectoryReplacedAfterItsParentsListingIsNotFollowed) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;
    std::vector<std::string> by_path;  // the child's names, or {"error"}
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const TempDir&) {}, {"inside"}, {"inside"}},
      {"a link to a directory",
       [](const TempDir& dir) {
         fs::rename(dir.Join("root/sub"), dir.Join("moved"));
         fs::create_directory_symlink(dir.Join("outside"), dir.Join("root/sub"));
       },
       {"error"},
       {"error"}},
      {"a regular file",
       [](const TempDir& dir) {
         fs::remove_all(dir.Join("root/sub"));
         dir.WriteFile("root/sub", "x");
       },
       {"error"},
       {"error"}},
      {"removed", [](const TempDir& dir) { fs::remove_all(dir.Join("root/sub")); }, {"error"}, {"error"}},
      {"the parent's path a link to another tree",
       [](const TempDir& dir) {
         fs::rename(dir.Join("root"), dir.Join("listed"));
         fs::create_directory_symlink(dir.Join("other"), dir.Join("root"));
       },
       {"secret"},  // the path walks through the link: why the kept parent is used
       {"inside"}},
  };
  for (const Case& c : cases) {
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (kept ? ", relative to the kept parent" : ", by path"));
      TempDir dir;
      dir.WriteFile("root/sub/inside", "x");
      dir.WriteFile("outside/secret", "x");
      dir.WriteFile("other/sub/secret", "x");
      Error parent_error;
      DirectoryListing parent(dir.Join("root"), parent_error);
      ASSERT_TRUE(parent_error.ok()) << parent_error.text();
      parent.Stat(0, parent.entries().size());
      ASSERT_EQ(parent.entries().size(), 1u);
      EXPECT_TRUE(parent.entries()[0].directory);
      const std::unique_ptr<KeptDirectory> held = parent.Keep();
      ASSERT_NE(held, nullptr);
      c.change(dir);
      Error error;
      DirectoryListing child(dir.Join("root/sub"), kept ? held.get() : nullptr, error);
      std::vector<std::string> names;
      if (!error.ok()) names.push_back("error");
      for (const ListedEntry& entry : child.entries()) names.push_back(entry.name);
      EXPECT_EQ(names, kept ? c.kept : c.by_path);
    }
  }
}

// The same within a walk that lists ahead: each subdirectory replaced by a link to a tree
// outside the root, or its parent's path by a link to another tree, once the parent is
// listed and before the subdirectory is opened (may_list is asked in between): nothing
// outside the root is listed, whichever thread opens the subdirectory.
TEST(WalkTest, ListingAheadFollowsNoLinkPutInPlaceOfADirectory) {
  for (const bool parent_replaced : {false, true}) {
    for (size_t listers : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(std::to_string(listers) + (parent_replaced ? " listers, parents replaced" : " listers"));
      TempDir dir;
      for (int i = 0; i < 8; ++i) {
        dir.WriteFile("root/p" + std::to_string(i) + "/c/inside", "x");
        dir.WriteFile("other/p" + std::to_string(i) + "/c/secret", "x");
      }
      dir.WriteFile("outside/secret", "x");
      std::mutex mu;
      WalkAhead ahead;
      ahead.listers = listers;
      ahead.may_list = [&](const std::string& path, const platform::FileInfo&) {
        const std::lock_guard lock(mu);
        if (!path.ends_with("/c")) return true;
        const std::string parent = path.substr(0, path.size() - 2);
        if (parent_replaced) {
          fs::rename(parent, parent + ".listed");
          const std::string name = parent.substr(parent.find_last_of('/') + 1);
          fs::create_directory_symlink(dir.Join("other/" + name), parent);
        } else {
          fs::rename(path, path + ".listed");
          fs::create_directory_symlink(dir.Join("outside"), path);
        }
        return true;
      };
      const std::vector<std::string> lines = WalkLines(dir, ahead);
      for (const std::string& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
  }
}

// A walk that lists on its own thread (no listers: the agent's scheduled scans) opens each
// subdirectory relative to its parent as listed, too: a link put in place of the parent's
// path, or of the subdirectory itself, between the parent's listing and the subdirectory's
// open (the visit of the subdirectory comes in between) leads nowhere outside the root.
TEST(WalkTest, WalkingAloneFollowsNoLinkPutInPlaceOfADirectory) {
  for (const bool parent_replaced : {false, true}) {
    SCOPED_TRACE(parent_replaced ? "parents replaced" : "subdirectories replaced");
    TempDir dir;
    for (int i = 0; i < 4; ++i) {
      dir.WriteFile("root/p" + std::to_string(i) + "/c/inside", "x");
      dir.WriteFile("other/p" + std::to_string(i) + "/c/secret", "x");
    }
    dir.WriteFile("outside/secret", "x");
    std::vector<std::string> seen;
    Error err = Walk(
        dir.Join("root"),
        [&](const std::string& path, bool directory, const platform::FileInfo*,
            const Error& error) -> Result<Visit> {
          seen.push_back(path + (error.ok() ? "" : " " + error.text()));
          if (directory && error.ok() && path.ends_with("/c")) {
            const std::string parent = path.substr(0, path.size() - 2);
            if (parent_replaced) {
              fs::rename(parent, parent + ".listed");
              fs::create_directory_symlink(dir.Join("other/" + parent.substr(parent.find_last_of('/') + 1)),
                                           parent);
            } else {
              fs::rename(path, path + ".listed");
              fs::create_directory_symlink(dir.Join("outside"), path);
            }
          }
          return Visit::kContinue;
        },
        WalkAhead{});
    EXPECT_TRUE(err.ok()) << err.text();
    size_t inside = 0;
    for (const std::string& line : seen) {
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
      inside += line.ends_with("/c/inside") ? 1u : 0u;
    }
    // A replaced parent still holds its own subdirectory, which is walked as listed; a
    // replaced subdirectory is refused (its open meets the link).
    EXPECT_EQ(inside, parent_replaced ? 4u : 0u);
  }
}

// A directory large enough to have its metadata calls shared out between threads (and
// whose names take several reads of the system's listing): the same entries, in the same
// order, with the same kinds and metadata as one thread listing it alone, whether its
// ranges are stated in any order from several threads or the walk's listers share them.
TEST(WalkTest, ALargeDirectorySharedBetweenThreadsIsListedAsByOne) {
  TempDir dir;
  const std::string padding(100, 'p');  // over 100 bytes of listing per entry: about 12 reads
  for (int i = 0; i < 3000; ++i)
    dir.WriteFile("root/big/" + padding + std::to_string(i), std::string(static_cast<size_t>(i % 7), 'x'));
  for (int i = 0; i < 5; ++i) dir.WriteFile("root/big/sub" + std::to_string(i) + "/inner", "x");
  fs::create_symlink(dir.Join("root/big/sub0"), dir.Join("root/big/link"));
  dir.WriteFile("root/small/file", "x");
  const auto text = [](const std::vector<ListedEntry>& entries) {
    std::vector<std::string> lines;
    for (const ListedEntry& e : entries) {
      std::string line = e.name;
      if (e.directory) line += '/';
      if (!e.error.ok()) line.append(" ").append(e.error.text());
      if (e.info) {
        line.append(" ")
            .append(std::to_string(e.info->inode))
            .append(" ")
            .append(std::to_string(e.info->size));
        if (e.info->symlink) line += " link";
        if (e.info->directory) line += " dir";
      }
      lines.push_back(line);
    }
    return lines;
  };
  Error plain_error;
  const std::vector<std::string> plain = text(ListDirectory(dir.Join("root/big"), plain_error));
  ASSERT_TRUE(plain_error.ok()) << plain_error.text();
  ASSERT_EQ(plain.size(), 3006u);

  // Ranges of 97 entries, stated last first by four threads taking them in turn.
  Error read_error;
  DirectoryListing reading(dir.Join("root/big"), read_error);
  ASSERT_TRUE(read_error.ok()) << read_error.text();
  const size_t count = reading.entries().size();
  const size_t chunks = (count + 96) / 97;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t c = chunks - 1 - t; c < chunks; c -= 4) {
        reading.Stat(c * 97, std::min(count, (c + 1) * 97));
        if (c < 4) break;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(text(reading.entries()), plain);

  const auto walk = [&](size_t listers) {
    WalkAhead ahead;
    ahead.listers = listers;
    ahead.may_list = [](const std::string&, const platform::FileInfo&) { return true; };
    return WalkLines(dir, ahead);
  };
  const std::vector<std::string> alone = walk(0);
  EXPECT_EQ(alone.size(), 1 + 1 + 3006 + 5 + 2u);  // root, big/, its entries, sub*/inner, small/ and file
  EXPECT_TRUE(std::is_sorted(alone.begin() + 2, alone.begin() + 2 + 3006 + 5));
  for (size_t listers : {size_t{1}, size_t{4}, size_t{8}}) {
    SCOPED_TRACE(listers);
    EXPECT_EQ(walk(listers), alone);
  }
}

// Listing ahead changes nothing the visitor sees: the same entries, metadata and errors in
// the same order as a walk that lists each directory when it gets there, also where the
// visitor skips a directory that was listed ahead and where listing ahead is refused.
TEST(WalkTest, ListingAheadVisitsTheSameEntriesInTheSameOrder) {
  TempDir dir;
  int files = 0;
  for (const char* top : {"a", "a-x", "a.b", "B", "skip", "refused", "z"}) {
    for (int i = 0; i < 12; ++i) {
      const std::string sub =
          std::string(top) + "/d" + std::to_string(i % 4) + (i % 3 == 0 ? "-" : "/") + "e";
      dir.WriteFile("root/" + sub + "/f" + std::to_string(i), "x");
      dir.WriteFile("root/" + std::string(top) + "/g" + std::to_string(i), "y");
      files += 2;
    }
  }
  fs::create_directory_symlink(dir.Join("root/a"), dir.Join("root/link"));
  std::vector<std::string> listed_ahead;
  std::mutex listed_mu;
  const auto walk = [&](size_t listers) {
    WalkAhead ahead;
    ahead.listers = listers;
    ahead.may_list = [&](const std::string& path, const platform::FileInfo& info) {
      EXPECT_TRUE(info.directory);
      if (path.find("/refused") != std::string::npos) return false;
      std::lock_guard lock(listed_mu);
      listed_ahead.push_back(path);
      return true;
    };
    return WalkLines(dir, ahead, "/skip");
  };
  const std::vector<std::string> alone = walk(0);
  EXPECT_TRUE(listed_ahead.empty());
  EXPECT_GT(alone.size(), static_cast<size_t>(files) - 24);  // all but those under skip/
  for (size_t listers : {size_t{1}, size_t{4}, size_t{8}}) {
    SCOPED_TRACE(listers);
    listed_ahead.clear();
    EXPECT_EQ(walk(listers), alone);
    EXPECT_FALSE(listed_ahead.empty());
  }
}

// The listers done with every directory before the walk takes the next: it then takes
// them all at once, and visits the same entries in the same order as a walk that lists
// each directory when it gets there, also where it skips a directory whose listing, and
// those below it, it holds already.
TEST(WalkTest, ListingsTakenSeveralAtOnceKeepTheWalksOrder) {
  TempDir dir;
  std::set<std::string> expected_asked;  // every directory the listers are asked about
  for (const char* top : {"a", "a-x", "B", "skip", "z"}) {
    expected_asked.insert(dir.Join("root/" + std::string(top)));
    for (int i = 0; i < 6; ++i) {
      const std::string sub = std::string(top) + "/d" + std::to_string(i);
      dir.WriteFile("root/" + sub + "/e/f" + std::to_string(i), "x");
      dir.WriteFile("root/" + sub + "/g", "y");
      if (std::string(top) != "skip") {
        expected_asked.insert(dir.Join("root/" + sub));
        expected_asked.insert(dir.Join("root/" + sub + "/e"));
      }
    }
  }
  const std::vector<std::string> alone = WalkLines(dir, WalkAhead(), "/skip");
  for (size_t listers : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(listers);
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> asked;
    WalkAhead ahead;
    ahead.listers = listers;
    ahead.may_list = [&](const std::string& path, const platform::FileInfo&) {
      std::lock_guard lock(mu);
      asked.insert(path);
      cv.notify_all();
      return true;
    };
    std::vector<std::string> seen;
    bool waited = false;
    Error err = Walk(
        dir.Join("root"),
        [&](const std::string& path, bool directory, const platform::FileInfo* info,
            const Error& error) -> Result<Visit> {
          EXPECT_TRUE(error.ok()) << error.text();
          std::string entry = path.substr(dir.path().string().size()) + (directory ? "/" : "");
          if (info != nullptr) entry += " " + std::to_string(info->inode) + " " + std::to_string(info->size);
          seen.push_back(entry);
          if (!waited && !directory) {
            // At the first file: until every listing the walk will take was made (the
            // listers are asked about a directory's subdirectories as they list it).
            waited = true;
            std::unique_lock lock(mu);
            cv.wait_for(lock, std::chrono::seconds(30), [&] {
              return std::includes(asked.begin(), asked.end(), expected_asked.begin(), expected_asked.end());
            });
          }
          return path.ends_with("/skip") ? Visit::kSkipDirectory : Visit::kContinue;
        },
        ahead);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(seen, alone);
  }
}

// Every entry is announced to before_visits once, before its visit, with or without
// listers: directories of fewer and of more entries than one run.
TEST(WalkTest, EachEntryIsAnnouncedOnceBeforeItsVisit) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) dir.WriteFile("root/many/f" + std::to_string(i), "x");
  dir.WriteFile("root/few/a", "x");
  dir.WriteFile("root/few/sub/b", "x");
  for (size_t listers : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(listers);
    std::multiset<std::string> announced;
    WalkAhead ahead;
    ahead.listers = listers;
    ahead.may_list = [](const std::string&, const platform::FileInfo&) { return true; };
    ahead.before_visits = [&](const std::vector<ListedEntry>& entries, size_t begin, size_t end) {
      EXPECT_LT(begin, end);
      EXPECT_LE(end, entries.size());
      for (size_t i = begin; i < end; ++i) announced.insert(entries[i].name);
    };
    size_t visits = 0;
    Error err = Walk(
        dir.Join("root"),
        [&](const std::string& path, bool, const platform::FileInfo*, const Error&) -> Result<Visit> {
          if (path != dir.Join("root")) {
            EXPECT_EQ(announced.count(fs::path(path).filename().string()), 1u) << path;
          }
          ++visits;
          return Visit::kContinue;
        },
        ahead);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(visits, 1 + 2 + 50 + 1 + 1 + 1u);  // root, many/ and few/, f*, a, sub/, b
    EXPECT_EQ(announced.size(), visits - 1);
  }
}

// The number of threads of this process.
size_t Threads() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The listers start with the first directory the walk has to hand them: a walk of a folder
// without subdirectories starts none, and visits what a walk without listers visits.
TEST(WalkTest, AFolderWithoutSubdirectoriesStartsNoLister) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool listers_started;
  };
  const std::vector<Case> cases = {
      {"files only", {"root/a", "root/b", "root/c"}, false},
      {"empty", {}, false},
      {"one subdirectory", {"root/a", "root/sub/b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir.Join("root"));
    for (const std::string& file : c.files) dir.WriteFile(file, "x");
    const std::vector<std::string> alone = WalkLines(dir, WalkAhead());
    WalkAhead ahead;
    ahead.listers = 4;
    ahead.may_list = [](const std::string&, const platform::FileInfo&) { return true; };
    const size_t before = Threads();
    size_t most = 0;
    std::vector<std::string> seen;
    Error err = Walk(
        dir.Join("root"),
        [&](const std::string& path, bool directory, const platform::FileInfo* info,
            const Error&) -> Result<Visit> {
          std::string entry = path.substr(dir.path().string().size()) + (directory ? "/" : "");
          if (info != nullptr) entry += " " + std::to_string(info->inode) + " " + std::to_string(info->size);
          seen.push_back(entry);
          most = std::max(most, Threads());
          return Visit::kContinue;
        },
        ahead);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(seen, alone);
    EXPECT_EQ(most > before, c.listers_started) << before << " threads before, " << most << " during";
  }
}

TEST(WalkTest, ReportsAListingFailureAndKeepsGoing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const TempDir& tmp)> change;
    int code;
  };
  const std::vector<Case> cases = {
      {"vanished", [](const std::string& dir, const TempDir&) { fs::remove_all(dir); }, ENOENT},
      {"replaced by a link",
       [](const std::string& dir, const TempDir& tmp) {
         fs::remove_all(dir);
         fs::create_directory_symlink(tmp.Join("elsewhere"), dir);
       },
       ENOTDIR},  // O_DIRECTORY with O_NOFOLLOW refuses the link itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("root/a/inside", "x");
    dir.WriteFile("root/b", "x");
    dir.WriteFile("elsewhere/secret", "x");
    std::vector<std::string> seen;
    Error err = Walk(dir.Join("root"),
                     [&](const std::string& path, bool directory, const platform::FileInfo*,
                         const Error& error) -> Result<Visit> {
                       std::string entry = path.substr(dir.path().string().size()) + (directory ? "/" : "");
                       if (!error.ok()) {
                         EXPECT_EQ(error.system_code(), c.code) << error.text();
                         entry += " error";
                       }
                       seen.push_back(entry);
                       if (path.ends_with("/a") && error.ok()) c.change(path, dir);
                       return Visit::kContinue;
                     });
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"/root/", "/root/a/", "/root/a/ error", "/root/b"}));
  }

  TempDir dir;
  dir.WriteFile("root/file", "x");
  // The visitor's error ends the walk at once.
  size_t visits = 0;
  Error err = Walk(dir.Join("root"),
                   [&](const std::string&, bool, const platform::FileInfo*, const Error&) -> Result<Visit> {
                     ++visits;
                     return Error::Message("stop");
                   });
  EXPECT_EQ(err.text(), "stop");
  EXPECT_EQ(visits, 1u);
}

}  // namespace
}  // namespace kesto::scan
