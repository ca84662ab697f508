// The vault's cases that hold on every platform: Put, List and Restore against the real
// file system, with steps made to fail through the seams and the fault-injecting file
// system. The POSIX-only cases (modes, links, FIFOs, fork) are in vault_posix_test.cc, the
// Windows ones in windows_vault_test.cc.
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

namespace kesto::quarantine {
namespace {

namespace fs = std::filesystem;
using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;

TEST_F(VaultTest, AMissingPathIsThePlatformsError) {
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
    EXPECT_TRUE(HoldDirectories().empty());
    EXPECT_TRUE(Items().empty());
  }
}

TEST_F(VaultTest, AFileSwappedBeforeTheMoveIsRefusedAndTheNewcomerGivenBack) {
  const std::string path = Plant("file", "detected");
  const std::string other = Plant("other", "detected");  // same content, another file
  Seams seams;
  seams.before = [&](Step step) {
    if (step == Step::kMoveToHold) fs::rename(other, path);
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
      if (step != Step::kOpenHeld && step != Step::kWriteItem && step != Step::kRemoveHeld) return Error();
      for (const std::string& name : HoldDirectories()) {
        auto info = platform::StatNoFollow(Folder() + "/" + name);
        EXPECT_TRUE(info.ok());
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
    auto item = Put(Vault(), path, secure::Hash(c.take_the_name ? "other" : "detected"), "X", seams, &holds);
    EXPECT_EQ(item.ok(), !c.take_the_name);
    EXPECT_FALSE(decoy_known);
    ASSERT_FALSE(seen.empty());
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
    Seams seams;
    seams.before = [&](Step step) {
      if (step == Step::kOpenHeld) std::ofstream(path) << "newcomer";
      return Error();
    };
    // The digest of other content: the check fails after the move and the rollback finds
    // the name taken.
    ASSERT_FALSE(Put(vault, path, secure::Hash("other"), "Test.Detection", seams).ok());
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
  Seams seams;
  seams.before = [&](Step step) {
    if (step == Step::kOpenHeld) std::ofstream(path) << "newcomer";
    return Error();
  };
  ASSERT_FALSE(Put(Vault(), path, secure::Hash("other"), "X", seams).ok());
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
  for (const Case& c : {Case{Op::kCreateExclusive, EROFS}, Case{Op::kWrite, ENOSPC}, Case{Op::kRename, EIO}}) {
    SCOPED_TRACE(platform::FaultFileSystem::Name(c.op));
    const std::string path = Plant("file", "detected");
    platform::FaultFileSystem faults;
    faults.Fail(c.op, c.code);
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
  EXPECT_EQ(*text,
            R"({"id":"ab","original":"C:\\dir\\\"q\"\b\f\n\r\t\u0001\u003ca\u003e\u0026\u2028\u2029\ufffd.exe",)"
            R"("sha256":"cd","detection":"Name with spaces","created_at":"2025-05-01T08:30:00.12Z"})");
}

TEST_F(RestoreTest, AnItemUnderAnotherNameIsAnIdentityMismatch) {
  const std::string other(64, 'a');
  fs::copy_file(ItemPath(), Vault() + "/" + other + ".json");
  EXPECT_EQ(Restore(Vault(), other, dir_.Join("out")).text(), "quarantine identity mismatch");
  EXPECT_FALSE(fs::exists(dir_.Join("out")));
}

TEST_F(RestoreTest, AnEditedItemFailsAuthentication) {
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
    Item edited = original;
    edit(edited);
    ASSERT_TRUE(secure::WriteJSON(ItemPath(), edited).ok());
    Error err = Restore(Vault(), item_.id, dir_.Join("out"));
    EXPECT_TRUE(err.Is(ErrAuthentication())) << err.text();
    EXPECT_FALSE(fs::exists(dir_.Join("out")));
  }
  Item edited = original;
  edited.nonce.data.pop_back();
  ASSERT_TRUE(secure::WriteJSON(ItemPath(), edited).ok());
  EXPECT_EQ(Restore(Vault(), item_.id, dir_.Join("out")).text(), "invalid nonce");
}

// Neither reading command creates anything in a state directory without a vault.
TEST_F(VaultTest, ReadingAMissingVaultCreatesNothing) {
  auto listed = List(Vault());
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_TRUE(listed->empty());
  Error err = Restore(Vault(), std::string(64, 'a'), dir_.Join("out"));
  EXPECT_TRUE(err.IsNotFound()) << err.text();
  EXPECT_FALSE(fs::exists(dir_.Join("state")));
  EXPECT_FALSE(fs::exists(dir_.Join("out")));
}

TEST_F(RestoreTest, AKeyOfAWrongSizeFailsAtCipherCreation) {
  std::ofstream(Vault() + "/vault.key", std::ios::trunc) << "short";
  EXPECT_EQ(Restore(Vault(), item_.id, dir_.Join("out")).text(), "invalid AES key size 5");
  auto put = Put(Vault(), Plant("next", "next"), secure::Hash("next"), "X");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().text(), "invalid AES key size 5");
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
  EXPECT_FALSE(fs::exists(Vault() + "/vault.key"));
  EXPECT_EQ(ReadFile(path), "detected");
  auto retried = Put(Vault(), path, secure::Hash("detected"), "X");
  EXPECT_TRUE(retried.ok()) << retried.error().text();
}

}  // namespace
}  // namespace kesto::quarantine
