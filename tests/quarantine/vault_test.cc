// The vault's cases that hold on every platform: Put, List and Restore against the real
// file system, with steps made to fail through the seams and the fault-injecting file
// system. Where the platforms answer differently (modes, the system's codes and separator,
// a case-insensitive file system, what stands where a file is expected), the expectations
// come from the platform's table. What only one platform can set up is in
// vault_posix_test.cc (names that are not UTF-8, fork) and windows_vault_test.cc (share
// modes, names outside ASCII, junctions).
#include "quarantine/vault.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "platform/file_system.h"
#include "platform/path.h"
#include "quarantine/internal/cipher.h"
#include "secure/files.h"
#include "support/temp_dir.h"
#include "vault_fixture.h"

#ifdef _WIN32
#include <windows.h>

#include "support/windows/links.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kesto::quarantine {
namespace {

namespace fs = std::filesystem;
using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;

// What each platform answers where they differ.
#ifdef _WIN32
constexpr int kBusy = ERROR_BUSY;
constexpr int kDiskFull = ERROR_DISK_FULL;
// Of a mode only owner-write has an effect on a Windows file (read-only without it); a
// directory takes the access rules of the state directory.
void ExpectMode(const std::string& path, uint32_t mode) {
  const DWORD attributes = GetFileAttributesW(platform::PathFromText(path).wstring().c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return;
  EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, (mode & 0200) == 0) << path;
}
#else
constexpr int kBusy = EBUSY;
constexpr int kDiskFull = ENOSPC;
void ExpectMode(const std::string& path, uint32_t mode) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, mode) << path;
}
#endif

TEST_F(VaultTest, PutTakesTheFileAwayAndRestoreGivesBackTheExactContent) {
  const std::string path = Plant("evil.exe", kBinary);
  auto item = Put(Vault(), path, secure::Hash(kBinary), "Test.Detection");
  ASSERT_TRUE(item.ok()) << item.error().text();

  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(HoldDirectories().empty());
  EXPECT_EQ(Items(), std::vector<std::string>{item->id + ".json"});
  EXPECT_EQ(item->id.size(), 64u);
  EXPECT_EQ(item->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(item->original, platform::AbsolutePath(path).value());
  EXPECT_EQ(item->sha256, secure::Hash(kBinary));
  EXPECT_EQ(item->detection, "Test.Detection");
  EXPECT_EQ(item->created.offset_seconds(), 0);
  EXPECT_LE(Time::Now().Since(item->created), std::chrono::minutes(1));

  // The key: 32 raw bytes, owner only, in an owner-only vault.
  EXPECT_EQ(fs::file_size(Vault() + "/vault.key"), 32u);
  ExpectMode(Vault() + "/vault.key", 0600);
  ExpectMode(Vault(), 0700);

  // The item holds no plaintext; it can be restored twice, and it stays listed.
  EXPECT_EQ(ReadFile(Vault() + "/" + item->id + ".json").find("payload"), std::string::npos);
  for (const char* name : {"first.bin", "second.bin"}) {
    SCOPED_TRACE(name);
    const std::string out = dir_.Join(name);
    Error err = Restore(Vault(), item->id, out);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(ReadFile(out), kBinary);
    ExpectMode(out, 0600);
  }
  auto listed = List(Vault());
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, item->id);
  EXPECT_EQ((*listed)[0].created, item->created);
}

TEST_F(VaultTest, OnlyRegularFilesUpToSixteenMebibytesAreTaken) {
  const std::string exact(static_cast<size_t>(kMaxFileBytes), 'a');
  const std::string over = exact + "a";
  const std::string small = Plant("small", "small");
  const std::string big = Plant("big", over);
  fs::create_directory(Folder() + "/dir");

  struct Case {
    std::string name;
    std::string path;
    std::string digest;
  };
  std::vector<Case> refused = {
      {"one byte over the limit", big, secure::Hash(over)},
      {"directory", Folder() + "/dir", secure::Hash("")},
  };
#ifdef _WIN32
  const std::wstring junction = fs::path(Folder() + "\\junction").wstring();
  if (testing::MakeJunction(junction, fs::path(Folder() + "\\dir").wstring())) {
    refused.push_back({"junction to a directory", Folder() + "\\junction", secure::Hash("")});
  }
#else
  fs::create_symlink(small, Folder() + "/link");
  ASSERT_EQ(::mkfifo((Folder() + "/fifo").c_str(), 0600), 0);
  refused.push_back({"symbolic link to a file", Folder() + "/link", secure::Hash("small")});
  refused.push_back({"named pipe", Folder() + "/fifo", secure::Hash("")});
#endif
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto item = Put(Vault(), c.path, c.digest, "X");
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().text(), "quarantine requires a regular file <=16 MiB");
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));
  }
  EXPECT_EQ(ReadFile(big).size(), over.size());
  EXPECT_EQ(ReadFile(small), "small");
  EXPECT_TRUE(HoldDirectories().empty());
  EXPECT_TRUE(Items().empty());

  const std::string limit = Plant("limit", exact);
  auto item = Put(Vault(), limit, secure::Hash(exact), "X");
  ASSERT_TRUE(item.ok()) << item.error().text();
  const std::string out = dir_.Join("limit.out");
  ASSERT_TRUE(Restore(Vault(), item->id, out).ok());
  EXPECT_EQ(ReadFile(out), exact);
  EXPECT_TRUE(HoldDirectories().empty());
}

// A file created under the former name while the original lies in the hold directory is
// never replaced (the rollback's rename or link refuses a taken name): the original stays
// held, with its content, and the hold directory stays with it.
TEST_F(VaultTest, ANameTakenDuringRollbackLeavesTheSourceInTheHoldDirectory) {
  const std::string path = Plant("file", "original");
  Seams seams;
  seams.before = [&](Step step) {
    if (step == Step::kOpenHeld) {
      std::ofstream(path) << "newcomer";
    }
    return Error();
  };
  auto item = Put(Vault(), path, secure::Hash("something else"), "X", seams);
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().text(), "source changed since detection; quarantine refused");
  EXPECT_EQ(ReadFile(path), "newcomer");
  auto holds = HoldDirectories();
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].size(), kHoldPrefix.size() + 64);
  EXPECT_EQ(ReadFile(Folder() + "/" + holds[0] + "/source"), "original");
  ExpectMode(Folder() + "/" + holds[0], 0700);
  EXPECT_TRUE(Items().empty());
}

// Each failing step gives the file back with its own error; where the file was held, the
// error names the held file with the system's separator, as the path it came from is.
TEST_F(VaultTest, FailedStepsGiveTheFileBackWithTheirOwnError) {
  struct Case {
    std::string name;
    Step step;
    std::string prefix;  // the error's text begins with this, then the cause
    bool item_stays;
  };
  const std::vector<Case> cases = {
      {"parent cannot be opened", Step::kOpenParent, "", false},
      {"hold directory cannot be made", Step::kMakeHold, "", false},
      {"rename refused", Step::kMoveToHold, "", false},
      {"held file cannot be opened", Step::kOpenHeld, "source retained at ", false},
      {"held file cannot be removed", Step::kRemoveHeld, "encrypted copy stored but source remains at ",
       true},
  };
  const std::string separator(1, platform::kSeparator);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.WriteFile("file", "detected");
    const std::string vault = dir.Join("vault");
    const Error injected = Error::System(kBusy, "injected", "");
    Seams seams;
    seams.before = [&](Step step) { return step == c.step ? injected : Error(); };
    auto item = Put(vault, path, secure::Hash("detected"), "X", seams);
    ASSERT_FALSE(item.ok());
    EXPECT_TRUE(item.error().Is(injected));
    const std::string& text = item.error().text();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    if (!c.prefix.empty()) {
      // Where the file was held, then the cause.
      EXPECT_TRUE(text.starts_with(c.prefix + dir.path().string() + separator + std::string(kHoldPrefix)))
          << text;
      EXPECT_TRUE(text.ends_with(separator + "source: " + injected.text())) << text;
    }
    EXPECT_EQ(ReadFile(path), "detected");
    size_t holds = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with(kHoldPrefix)) ++holds;
    }
    EXPECT_EQ(holds, 0u);
    auto listed = List(vault);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    EXPECT_EQ(listed->size(), c.item_stays ? 1u : 0u);
  }
}

TEST_F(VaultTest, AMissingPathIsThePlatformsError) {
  // The not-found error has to reach the caller as such and not turn into the refusal for files of
  // the wrong kind. The digest plays no part, because there is no content to compare.
  auto item = Put(Vault(), Folder() + "/absent", secure::Hash(""), "X");
  ASSERT_FALSE(item.ok());
  EXPECT_TRUE(item.error().IsNotFound()) << item.error().text();
}

// The digest is compared as exact text: content edited after the scan, and a digest that
// the engine would never write (upper case), both leave the file where it was.
TEST_F(VaultTest, ContentThatNoLongerMatchesTheDetectionIsGivenBack) {
  struct Case {
    std::string name;
    std::string content;
    std::string digest;
  };
  std::string upper = secure::Hash("same");
  // The cast to unsigned char keeps the argument within the range that toupper accepts. Digits
  // stay as they are, so the letters alone make the digest differ.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"edited after the scan", "new content", secure::Hash("old content")},
      {"upper-case digest", "same", upper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Plant("file", c.content);
    auto item = Put(Vault(), path, c.digest, "X");
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().text(), "source changed since detection; quarantine refused");
    EXPECT_EQ(ReadFile(path), c.content);
    // The source is moved before its content is judged, so a refusal has to undo the move and
    // clear away the hold directory too.
    EXPECT_TRUE(HoldDirectories().empty());
    EXPECT_TRUE(Items().empty());
  }
}

TEST_F(VaultTest, AFileSwappedBeforeTheMoveIsRefusedAndTheNewcomerGivenBack) {
  const std::string path = Plant("file", "detected");
  const std::string other = Plant("other", "detected");  // same content, another file
  Seams seams;
  seams.before = [&](Step step) {
    // The rename puts a different file under the expected name just before Put moves it. Size and
    // digest still match, so only a comparison of file identity can notice the swap.
    if (step == Step::kMoveToHold) fs::rename(other, path);
    // A default Error means that nothing failed, so Put carries on with the step.
    return Error();
  };
  auto item = Put(Vault(), path, secure::Hash("detected"), "X", seams);
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().text(), "source identity changed; quarantine refused");
  EXPECT_EQ(ReadFile(path), "detected");
  EXPECT_TRUE(HoldDirectories().empty());
  EXPECT_TRUE(Items().empty());
}

// While Put runs, its hold directory is known by identity, and only it: a directory that
// merely bears the prefix is not, and neither is the hold directory once Put returned,
// whether it went (success) or stayed behind with the file (a rollback that found the
// name taken).
TEST_F(VaultTest, OpenHoldsKnowsTheHoldDirectoryOnlyWhilePutRuns) {
  // The decoy stays for the whole test and is counted by HoldDirectories. That is why the later
  // counts are 1 when Put cleaned up and 2 when its own hold directory stayed.
  fs::create_directories(Folder() + "/" + std::string(kHoldPrefix) + "decoy");
  struct Case {
    std::string name;
    bool take_the_name;  // a newcomer takes the file's name, so the file stays held
  };
  for (const Case& c : {Case{"stored", false}, Case{"left behind", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Plant("file", "detected");
    OpenHolds holds;
    std::vector<platform::FileInfo> seen;  // the hold directory at each step
    bool decoy_known = false;
    Seams seams;
    seams.before = [&](Step step) {
      // These three steps run while the hold directory exists. Earlier steps are skipped because
      // there would be nothing but the decoy to look at.
      if (step != Step::kOpenHeld && step != Step::kWriteItem && step != Step::kRemoveHeld) return Error();
      for (const std::string& name : HoldDirectories()) {
        auto info = platform::StatNoFollow(Folder() + "/" + name);
        EXPECT_TRUE(info.ok());
        // The hook returns an Error, so an ASSERT macro cannot be used here; the failure is
        // recorded and the entry is skipped before its value is read.
        if (!info.ok()) continue;
        if (name.ends_with("decoy")) {
          decoy_known = decoy_known || holds.Contains(*info);
        } else {
          EXPECT_TRUE(holds.Contains(*info)) << name;
          seen.push_back(*info);
        }
      }
      if (c.take_the_name && step == Step::kOpenHeld) std::ofstream(path) << "newcomer";
      return Error();
    };
    // The second case passes the digest of other content, which makes Put roll back and run into
    // the newcomer created by the hook.
    auto item = Put(Vault(), path, secure::Hash(c.take_the_name ? "other" : "detected"), "X", seams, &holds);
    EXPECT_EQ(item.ok(), !c.take_the_name);
    EXPECT_FALSE(decoy_known);
    // Guards the checks around it: if the hook had never met the hold directory, they would pass
    // without having tested anything.
    ASSERT_FALSE(seen.empty());
    // In the stored case the directory is gone by now, so the identity saved during the run is the
    // only way left to ask about it.
    EXPECT_FALSE(holds.Contains(seen.front()));
    EXPECT_EQ(HoldDirectories().size(), c.take_the_name ? 2u : 1u);
    for (const std::string& name : HoldDirectories()) {
      auto info = platform::StatNoFollow(Folder() + "/" + name);
      ASSERT_TRUE(info.ok());
      EXPECT_FALSE(holds.Contains(*info)) << name;
    }
  }
}

// Before the file moves, the hold directory holds the record of where it came from, and
// the vault the same record of the hold directory: a process ended at any later point
// leaves both with the file. Once Put is done, neither remains.
TEST_F(VaultTest, TheNameIsRecordedBesideTheFileBeforeItMoves) {
  const std::string path = Plant("file", "detected");
  const std::string holds = Vault() + "/" + std::string(kHoldsDir);
  bool looked = false;
  Seams seams;
  seams.before = [&](Step step) {
    if (step != Step::kMoveToHold) return Error();
    looked = true;
    const std::vector<std::string> made = HoldDirectories();
    EXPECT_EQ(made.size(), 1u);
    if (made.size() != 1) return Error();
    const fs::path beside = fs::path(Folder()) / made[0] / std::string(kHoldRecordName);
    const fs::path recorded = fs::path(holds) / made[0].substr(kHoldPrefix.size());
    EXPECT_TRUE(fs::exists(beside));
    EXPECT_TRUE(fs::exists(recorded));
    if (!fs::exists(beside) || !fs::exists(recorded)) return Error();
    const std::string text = ReadFile(beside);
    EXPECT_EQ(ReadFile(recorded), text);
    EXPECT_NE(text.find(Base64Encode(platform::AbsolutePath(path).value())), std::string::npos)
        << "the original path is not recorded: " << text;
    return Error();
  };
  auto item = Put(Vault(), path, secure::Hash("detected"), "X", seams);
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_TRUE(looked);
  EXPECT_TRUE(HoldDirectories().empty());
  EXPECT_TRUE(fs::is_empty(holds));
}

// A hold that Put could not give back (a newcomer took the name) is settled by the next
// use of the vault: back under its name once that is free, else into the vault under its
// true path and digest, the newcomer untouched either way.
TEST_F(VaultTest, TheNextUseSettlesAHoldThatCouldNotBeGivenBack) {
  struct Case {
    std::string name;
    bool name_freed;  // the newcomer is gone before the next use
  };
  for (const Case& c : {Case{"name still taken", false}, Case{"name free again", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string vault = dir.Join("vault");
    const std::string written = dir.WriteFile("folder/file", "detected");
    const std::string path = platform::AbsolutePath(written).value();  // as the vault spells it
    ASSERT_FALSE(PutWhileTheNameIsTaken(vault, path, "Test.Detection").ok());
    ASSERT_EQ(ReadFile(path), "newcomer");
    if (c.name_freed) fs::remove(path);

    const std::vector<Recovered> settled = Recover(vault);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].original, path);
    EXPECT_EQ(settled[0].detection, "Test.Detection");
    auto listed = List(vault);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    if (c.name_freed) {
      EXPECT_EQ(settled[0].outcome, Recovered::Outcome::kReturned);
      EXPECT_EQ(ReadFile(path), "detected");
      EXPECT_TRUE(listed->empty());
    } else {
      EXPECT_EQ(settled[0].outcome, Recovered::Outcome::kStored) << settled[0].error.text();
      EXPECT_EQ(ReadFile(path), "newcomer");
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].original, path);
      EXPECT_EQ((*listed)[0].sha256, secure::Hash("detected"));
      EXPECT_EQ((*listed)[0].detection, "Test.Detection");
      EXPECT_EQ(settled[0].item.id, (*listed)[0].id);
      const std::string out = dir.Join("restored");
      ASSERT_TRUE(Restore(vault, (*listed)[0].id, out).ok());
      EXPECT_EQ(ReadFile(out), "detected");
    }
    for (const auto& entry : fs::directory_iterator(dir.Join("folder"))) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(kHoldPrefix)) << "a hold directory remains";
    }
    EXPECT_TRUE(fs::is_empty(vault + "/" + std::string(kHoldsDir)));
    EXPECT_TRUE(Recover(vault).empty()) << "settled twice";
  }
}

// A held file that waits to be settled is not quarantined again from inside its hold
// directory, where it would be stored under the hold directory's path and its true name
// lost; the next use of the vault stores it under that name.
TEST_F(VaultTest, AHeldFileIsNotQuarantinedFromItsHold) {
  const std::string path = platform::AbsolutePath(Plant("file", "detected")).value();
  ASSERT_FALSE(PutWhileTheNameIsTaken(Vault(), path, "X").ok());
  const std::vector<std::string> made = HoldDirectories();
  ASSERT_EQ(made.size(), 1u);
  const std::string held = platform::JoinPath(platform::JoinPath(Folder(), made[0]), std::string(kHeldName));
  auto again = Put(Vault(), held, secure::Hash("detected"), "X");
  ASSERT_FALSE(again.ok()) << "stored as " << again->original;
  EXPECT_EQ(again.error().text(),
            "file held by an unfinished quarantine; the next use of the vault settles it");
  EXPECT_TRUE(Items().empty());

  const std::vector<Recovered> settled = Recover(Vault());
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].item.original, path);
}

// A Put that is still running, in this process or another, keeps its hold: the next use
// of the vault leaves it alone, and the Put ends as it would have.
TEST_F(VaultTest, RecoverLeavesTheHoldOfARunningPutAlone) {
  const std::string path = Plant("file", "detected");
  std::vector<Recovered> settled_meanwhile;
  bool held = false;
  Seams seams;
  seams.before = [&](Step step) {
    if (step != Step::kOpenHeld) return Error();
    settled_meanwhile = Recover(Vault());
    const std::vector<std::string> made = HoldDirectories();
    held = made.size() == 1 && fs::exists(fs::path(Folder()) / made[0] / std::string(kHeldName));
    return Error();
  };
  auto item = Put(Vault(), path, secure::Hash("detected"), "X", seams);
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_TRUE(settled_meanwhile.empty());
  EXPECT_TRUE(held) << "the running Put's file was taken from its hold";
  EXPECT_TRUE(HoldDirectories().empty());
  auto listed = List(Vault());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
}

// The temporary files that an interrupted write left in the vault go at the next use; a
// vault that is not there is not made by looking.
TEST_F(VaultTest, RecoverRemovesLeftOverTemporariesAndMakesNothing) {
  EXPECT_TRUE(Recover(Vault()).empty());
  EXPECT_FALSE(fs::exists(Vault()));
  ASSERT_TRUE(Put(Vault(), Plant("file", "detected"), secure::Hash("detected"), "X").ok());
  const std::string holds = Vault() + "/" + std::string(kHoldsDir);
  dir_.WriteFile("state/quarantine/.kesto-123", "torn item");
  dir_.WriteFile("state/quarantine/holds/.kesto-456", "torn record");
  EXPECT_TRUE(Recover(Vault()).empty());
  EXPECT_TRUE(Temporaries().empty());
  EXPECT_TRUE(fs::is_empty(holds));
  EXPECT_EQ(Items().size(), 1u);
}

// The vault directory refuses the item (as a read-only file system would), or the disk
// fills up while it is written: no item, no temporary file, the file back in place.
TEST_F(VaultTest, AnItemWriteThatFailsGivesTheFileBack) {
  const std::string warm = Plant("warm", "warm");
  ASSERT_TRUE(Put(Vault(), warm, secure::Hash("warm"), "X").ok());  // the key exists now
  const auto before = Items();
  struct Case {
    Op op;
    int code;
  };
  for (const Case& c :
       {Case{Op::kCreateExclusive, EROFS}, Case{Op::kWrite, ENOSPC}, Case{Op::kRename, EIO}}) {
    SCOPED_TRACE(platform::FaultFileSystem::Name(c.op));
    const std::string path = Plant("file", "detected");
    platform::FaultFileSystem faults;
    // The second of each: the hold's record in the vault is written the same way first.
    faults.Fail(c.op, c.code, 2);
    Seams seams;
    seams.fs = &faults;
    auto item = Put(Vault(), path, secure::Hash("detected"), "X", seams);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().system_code(), c.code) << item.error().text();
    EXPECT_EQ(ReadFile(path), "detected");
    EXPECT_TRUE(HoldDirectories().empty());
    EXPECT_EQ(Items(), before);
    EXPECT_TRUE(Temporaries().empty());
  }
}

// The hold's record, written into the vault before the hold directory is made, fails at
// any step of its replacement: Put fails with that error before the file has moved, and
// nothing of the hold is left, neither a record, its temporary file, nor a hold directory.
TEST_F(VaultTest, AHoldRecordWriteThatFailsLeavesTheFileAndNoHold) {
  ASSERT_TRUE(Put(Vault(), Plant("warm", "warm"), secure::Hash("warm"), "X").ok());  // the key exists now
  const auto before = Items();
  const std::string holds = Vault() + "/" + std::string(kHoldsDir);
  for (const Op op : {Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kSync, Op::kClose, Op::kRename}) {
    SCOPED_TRACE(platform::FaultFileSystem::Name(op));
    const std::string path = Plant("file", "detected");
    platform::FaultFileSystem faults;
    faults.Fail(op, kDiskFull);
    Seams seams;
    seams.fs = &faults;
    auto item = Put(Vault(), path, secure::Hash("detected"), "X", seams);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().system_code(), kDiskFull) << item.error().text();
    EXPECT_EQ(ReadFile(path), "detected");
    EXPECT_TRUE(HoldDirectories().empty());
    EXPECT_TRUE(fs::is_empty(holds));
    EXPECT_EQ(Items(), before);
    EXPECT_TRUE(Recover(Vault()).empty());
  }
}

// A hold's record that cannot be removed once Put has finished costs nothing: the item is
// stored, and the next use of the vault finds no hold behind the record and removes it.
TEST_F(VaultTest, AHoldRecordLeftByAFailedRemovalGoesAtTheNextUse) {
  const std::string holds = Vault() + "/" + std::string(kHoldsDir);
  // Which removal takes the record away, counted on a Put that succeeds.
  int nth = 0;
  {
    platform::FaultFileSystem counting;
    Seams seams;
    seams.fs = &counting;
    ASSERT_TRUE(Put(Vault(), Plant("warm", "warm"), secure::Hash("warm"), "X", seams).ok());
    const std::vector<std::string>& removed = counting.removed();
    for (size_t i = 0; i < removed.size(); ++i) {
      if (platform::BaseName(platform::ParentPath(removed[i])) == kHoldsDir &&
          !platform::BaseName(removed[i]).starts_with(".kesto-"))
        nth = static_cast<int>(i) + 1;
    }
    ASSERT_NE(nth, 0) << "the record was not removed through the seam";
  }
  const std::string path = Plant("file", "detected");
  platform::FaultFileSystem faults;
  faults.Fail(Op::kRemove, kBusy, nth);
  Seams seams;
  seams.fs = &faults;
  auto item = Put(Vault(), path, secure::Hash("detected"), "X", seams);
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(HoldDirectories().empty());
  EXPECT_FALSE(fs::is_empty(holds)) << "the record stays";

  EXPECT_TRUE(Recover(Vault()).empty());
  EXPECT_TRUE(fs::is_empty(holds));
  EXPECT_EQ(Items().size(), 2u);
}

// The one entry of a Recover of vault whose nth call of op fails with code.
Recovered RecoverWithFault(const std::string& vault, Op op, int code, int nth = 1) {
  platform::FaultFileSystem faults;
  faults.Fail(op, code, nth);
  Seams seams;
  seams.fs = &faults;
  std::vector<Recovered> settled = Recover(vault, seams);
  EXPECT_EQ(settled.size(), 1u);
  return settled.size() == 1 ? std::move(settled[0]) : Recovered{};
}

// The next use of the vault stores a held file whose name was taken; when that item's
// replacement fails part-way, nothing is lost: the hold stays with its file and record,
// the failure is reported, no temporary file is left, and the use after stores it.
TEST_F(VaultTest, ASettlingItemWriteThatFailsKeepsTheHoldForTheNextUse) {
  const std::string path = platform::AbsolutePath(Plant("file", "detected")).value();
  ASSERT_FALSE(PutWhileTheNameIsTaken(Vault(), path, "X").ok());
  ASSERT_EQ(HoldDirectories().size(), 1u);
  for (const Op op : {Op::kCreateExclusive, Op::kWrite, Op::kSync, Op::kRename}) {
    SCOPED_TRACE(platform::FaultFileSystem::Name(op));
    const Recovered one = RecoverWithFault(Vault(), op, kDiskFull);
    EXPECT_EQ(one.outcome, Recovered::Outcome::kFailed);
    EXPECT_EQ(one.error.system_code(), kDiskFull) << one.error.text();
    EXPECT_EQ(HoldDirectories().size(), 1u);
    EXPECT_TRUE(Items().empty());
    EXPECT_TRUE(Temporaries().empty());
    EXPECT_EQ(ReadFile(path), "newcomer");
  }
  const std::vector<Recovered> settled = Recover(Vault());
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].outcome, Recovered::Outcome::kStored) << settled[0].error.text();
  EXPECT_EQ(settled[0].item.original, path);
  EXPECT_TRUE(HoldDirectories().empty());
}

// The next use cannot list the vault: it says so and removes nothing, and the use after
// clears what was left.
TEST_F(VaultTest, RecoverThatCannotListReportsItAndRemovesNothing) {
  ASSERT_TRUE(Put(Vault(), Plant("file", "detected"), secure::Hash("detected"), "X").ok());
  dir_.WriteFile("state/quarantine/.kesto-123", "torn item");
  for (const int nth : {1, 2, 3}) {  // the holds, the vault, the vault again under the lock
    SCOPED_TRACE(nth);
    const Recovered one = RecoverWithFault(Vault(), Op::kList, kBusy, nth);
    EXPECT_EQ(one.outcome, Recovered::Outcome::kFailed);
    EXPECT_EQ(one.error.system_code(), kBusy) << one.error.text();
    EXPECT_EQ(Temporaries().size(), 1u);
  }
  EXPECT_TRUE(Recover(Vault()).empty());
  EXPECT_TRUE(Temporaries().empty());
}

// The additional data is fixed byte for byte: every escape rule, and invalid UTF-8 as
// U+FFFD, so an item stays readable by every later version.
TEST(MetadataEncodingTest, IsCompactWithTheSystemsEscapes) {
  Metadata m;
  m.id = "ab";
  m.original = std::string("C:\\dir\\\"q\"\b\f\n\r\t\x01<a>&\xe2\x80\xa8\xe2\x80\xa9\xff.exe");
  m.sha256 = "cd";
  m.detection = "Name with spaces";
  m.created = Time::FromUnix(1746088200, 120'000'000);
  auto text = EncodeMetadata(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"id":"ab","original":"C:\\dir\\\"q\"\b\f\n\r\t\u0001\u003ca\u003e\u0026\u2028\u2029\ufffd.exe",)"
      R"("sha256":"cd","detection":"Name with spaces","created_at":"2025-05-01T08:30:00.12Z"})");
}

// An identifier in upper case passes the syntax check. A case-sensitive file system then
// finds no item; NTFS, which compares names without regard to case, opens the item's file,
// whose own identifier refuses it.
TEST_F(RestoreTest, BadIdentifiersAreRefusedBeforeAnythingIsRead) {
  std::string upper = item_.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, item_.id);
  const std::vector<std::string> invalid = {"", std::string(64, 'g'), item_.id.substr(0, 62), item_.id + "00",
                                            "../" + item_.id.substr(3)};
  for (const std::string& id : invalid) {
    SCOPED_TRACE(id);
    Error err = Restore(Vault(), id, dir_.Join("out"));
    EXPECT_EQ(err.text(), "invalid quarantine ID");
  }
  Error err = Restore(Vault(), upper, dir_.Join("out"));
#ifdef _WIN32
  EXPECT_EQ(err.text(), "quarantine identity mismatch");
#else
  EXPECT_TRUE(err.IsNotFound()) << err.text();
#endif
  EXPECT_FALSE(fs::exists(dir_.Join("out")));
}

// Restore makes a new file: whatever holds the name (a file, a directory; a link or a
// junction) stays as it was, and a destination that fails part-way is removed again.
TEST_F(RestoreTest, NeverOverwritesAndRemovesAPartialDestination) {
  const std::string existing = dir_.WriteFile("existing", "keep me");
  fs::create_directory(dir_.Join("folder-in-the-way"));
  for (const std::string& path : {existing, dir_.Join("folder-in-the-way")}) {
    SCOPED_TRACE(path);
    Error err = Restore(Vault(), item_.id, path);
    EXPECT_TRUE(err.Is(ErrorKind::kAlreadyExists)) << err.text();
  }
  EXPECT_EQ(ReadFile(existing), "keep me");
  EXPECT_TRUE(fs::is_empty(dir_.Join("folder-in-the-way")));
#ifdef _WIN32
  const std::wstring junction = dir_.path().wstring() + L"\\junction";
  if (testing::MakeJunction(junction, dir_.path().wstring() + L"\\folder-in-the-way")) {
    Error err = Restore(Vault(), item_.id, dir_.Join("junction"));
    EXPECT_TRUE(err.Is(ErrorKind::kAlreadyExists)) << err.text();
    EXPECT_TRUE(fs::is_empty(dir_.Join("folder-in-the-way")));
  }
#else
  const std::string link = dir_.Join("dangling");
  fs::create_symlink(dir_.Join("target-of-link"), link);
  EXPECT_FALSE(Restore(Vault(), item_.id, link).ok());
  EXPECT_FALSE(fs::exists(dir_.Join("target-of-link")));
#endif

  for (Op op : {Op::kWrite, Op::kSync, Op::kClose}) {
    SCOPED_TRACE(platform::FaultFileSystem::Name(op));
    platform::FaultFileSystem faults;
    faults.Fail(op, kDiskFull);
    Seams seams;
    seams.fs = &faults;
    const std::string out = dir_.Join("partial");
    Error err = Restore(Vault(), item_.id, out, seams);
    EXPECT_EQ(err.system_code(), kDiskFull);
    EXPECT_FALSE(fs::exists(out));
  }
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kesto-")) << entry.path();
  }
}

TEST_F(RestoreTest, AnItemUnderAnotherNameIsAnIdentityMismatch) {
  const std::string other(64, 'a');
  // The copy is a complete, correctly sealed item. Only its name differs from the identifier
  // inside, so this error cannot come from damaged content.
  fs::copy_file(ItemPath(), Vault() + "/" + other + ".json");
  EXPECT_EQ(Restore(Vault(), other, dir_.Join("out")).text(), "quarantine identity mismatch");
  EXPECT_FALSE(fs::exists(dir_.Join("out")));
}

TEST_F(RestoreTest, AnEditedItemFailsAuthentication) {
  // The metadata edits leave well-formed values, such as a proper digest of other content, so the
  // checks of form pass and authentication has to catch them. The edits of the data flip a single
  // bit or cut it down to 3 bytes, and the short one must give the same error.
  const std::vector<std::pair<std::string, std::function<void(Item&)>>> edits = {
      {"original", [](Item& i) { i.metadata.original += "x"; }},
      {"detection", [](Item& i) { i.metadata.detection = "Other"; }},
      {"created_at", [](Item& i) { i.metadata.created = i.metadata.created.Add(std::chrono::seconds(1)); }},
      {"sha256", [](Item& i) { i.metadata.sha256 = secure::Hash("other"); }},
      {"data", [](Item& i) { i.data.data[0] = static_cast<char>(i.data.data[0] ^ 1); }},
      {"tag only", [](Item& i) { i.data.data = i.data.data.substr(0, 3); }},
  };
  const Item original = ReadItem();
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    // Starts from the untouched item each time, so the edits do not add up and a failure points to
    // one field.
    Item edited = original;
    edit(edited);
    ASSERT_TRUE(secure::WriteJSON(ItemPath(), edited).ok());
    Error err = Restore(Vault(), item_.id, dir_.Join("out"));
    EXPECT_TRUE(err.Is(ErrAuthentication())) << err.text();
    EXPECT_FALSE(fs::exists(dir_.Join("out")));
  }
  Item edited = original;
  // A nonce that is one byte short is refused with its own message, not as a failed
  // authentication.
  edited.nonce.data.pop_back();
  ASSERT_TRUE(secure::WriteJSON(ItemPath(), edited).ok());
  EXPECT_EQ(Restore(Vault(), item_.id, dir_.Join("out")).text(), "invalid nonce");
}

// Neither reading command creates anything in a state directory without a vault.
TEST_F(VaultTest, ReadingAMissingVaultCreatesNothing) {
  // For List a missing vault is an empty one and no error, while Restore was asked for a
  // particular item and reports it as not found.
  auto listed = List(Vault());
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_TRUE(listed->empty());
  Error err = Restore(Vault(), std::string(64, 'a'), dir_.Join("out"));
  EXPECT_TRUE(err.IsNotFound()) << err.text();
  // Checks the parent, so even an empty state directory left by a read would be noticed.
  EXPECT_FALSE(fs::exists(dir_.Join("state")));
  EXPECT_FALSE(fs::exists(dir_.Join("out")));
}

TEST_F(RestoreTest, AKeyOfAWrongSizeFailsAtCipherCreation) {
  // The 5 in the message is the length of "short". A damaged key is reported and not replaced, for
  // Put as well as for Restore.
  std::ofstream(Vault() + "/vault.key", std::ios::trunc) << "short";
  EXPECT_EQ(Restore(Vault(), item_.id, dir_.Join("out")).text(), "invalid AES key size 5");
  auto put = Put(Vault(), Plant("next", "next"), secure::Hash("next"), "X");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().text(), "invalid AES key size 5");
  // Put fails here too, and the source must still be under its name with its content.
  EXPECT_EQ(ReadFile(Folder() + "/next"), "next");
}

TEST_F(VaultTest, AKeyWriteThatFailsLeavesNoKeyBehind) {
  const std::string path = Plant("file", "detected");
  platform::FaultFileSystem faults;
  faults.Fail(Op::kWrite, ENOSPC);  // the first write is the key's
  Seams seams;
  seams.fs = &faults;
  auto item = Put(Vault(), path, secure::Hash("detected"), "X", seams);
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().system_code(), ENOSPC);
  // A key cut short would block later calls with an invalid key size, so nothing may stay under
  // this name.
  EXPECT_FALSE(fs::exists(Vault() + "/vault.key"));
  EXPECT_EQ(ReadFile(path), "detected");
  // The retry uses the real file system and has to create a new key, which shows that the failure
  // left the vault usable.
  auto retried = Put(Vault(), path, secure::Hash("detected"), "X");
  EXPECT_TRUE(retried.ok()) << retried.error().text();
}

}  // namespace
}  // namespace kesto::quarantine
