#include "quarantine/vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/file_system.h"
#include "quarantine/internal/cipher.h"
#include "secure/files.h"
#include "support/temp_dir.h"

namespace kesto::quarantine {
namespace {

namespace fs = std::filesystem;
using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;

// A folder with one detected file and a vault in a separate state directory, as the scan
// run lays them out.
class VaultTest : public ::testing::Test {
 protected:
  std::string Plant(const std::string& name, const std::string& content) {
    return dir_.WriteFile("folder/" + name, content);
  }
  std::string Vault() const { return dir_.Join("state/quarantine"); }
  std::string Folder() const { return dir_.Join("folder"); }

  // The names in the folder that start with the hold prefix.
  std::vector<std::string> HoldDirectories() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(Folder())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(kHoldPrefix)) found.push_back(name);
    }
    return found;
  }

  // The item files in the vault.
  std::vector<std::string> Items() const {
    std::vector<std::string> found;
    if (!fs::exists(Vault())) return found;
    for (const auto& entry : fs::directory_iterator(Vault())) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".json")) found.push_back(name);
    }
    return found;
  }

  std::vector<std::string> Temporaries() const {
    std::vector<std::string> found;
    if (!fs::exists(Vault())) return found;
    for (const auto& entry : fs::directory_iterator(Vault())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".kesto-")) found.push_back(name);
    }
    return found;
  }

  TempDir dir_;
};

constexpr char kBinaryBytes[] = "MZ\0\x01payload\xff\xfe with bytes\n";
const std::string kBinary(kBinaryBytes, sizeof kBinaryBytes - 1);

TEST_F(VaultTest, PutTakesTheFileAwayAndRestoreGivesBackTheExactContent) {
  const std::string path = Plant("evil.exe", kBinary);
  auto item = Put(Vault(), path, secure::Hash(kBinary), "Test.Detection");
  ASSERT_TRUE(item.ok()) << item.error().text();

  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(HoldDirectories().empty());
  EXPECT_EQ(Items(), std::vector<std::string>{item->id + ".json"});
  EXPECT_EQ(item->id.size(), 64u);
  EXPECT_EQ(item->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(item->original, path);
  EXPECT_EQ(item->sha256, secure::Hash(kBinary));
  EXPECT_EQ(item->detection, "Test.Detection");
  EXPECT_EQ(item->created.offset_seconds(), 0);
  EXPECT_LE(Time::Now().Since(item->created), std::chrono::minutes(1));

  // The key: 32 raw bytes, owner only, in an owner-only vault.
  struct stat key {};
  ASSERT_EQ(::stat((Vault() + "/vault.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_size, 32);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  struct stat vault {};
  ASSERT_EQ(::stat(Vault().c_str(), &vault), 0);
  EXPECT_EQ(vault.st_mode & 0777, 0700u);

  // The item holds no plaintext; it can be restored twice, and it stays listed.
  EXPECT_EQ(ReadFile(Vault() + "/" + item->id + ".json").find("payload"), std::string::npos);
  for (const char* name : {"first.bin", "second.bin"}) {
    const std::string out = dir_.Join(name);
    Error err = Restore(Vault(), item->id, out);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(ReadFile(out), kBinary);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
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
  fs::create_symlink(small, Folder() + "/link");
  ASSERT_EQ(::mkfifo((Folder() + "/fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string path;
    std::string digest;
  };
  const std::vector<Case> refused = {
      {"one byte over the limit", big, secure::Hash(over)},
      {"directory", Folder() + "/dir", secure::Hash("")},
      {"symbolic link to a file", Folder() + "/link", secure::Hash("small")},
      {"named pipe", Folder() + "/fifo", secure::Hash("")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto item = Put(Vault(), c.path, c.digest, "X");
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().text(), "quarantine requires a regular file <=16 MiB");
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));
  }
  EXPECT_EQ(ReadFile(big).size(), over.size());
  EXPECT_EQ(ReadFile(small), "small");

  const std::string limit = Plant("limit", exact);
  auto item = Put(Vault(), limit, secure::Hash(exact), "X");
  ASSERT_TRUE(item.ok()) << item.error().text();
  const std::string out = dir_.Join("limit.out");
  ASSERT_TRUE(Restore(Vault(), item->id, out).ok());
  EXPECT_EQ(ReadFile(out), exact);
  EXPECT_TRUE(HoldDirectories().empty());
}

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

// A file created under the former name while the original lies in the hold directory is
// never replaced: the original stays held, and the hold directory stays with it.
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
  struct stat st {};
  ASSERT_EQ(::stat((Folder() + "/" + holds[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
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
      {"held file cannot be removed", Step::kRemoveHeld, "encrypted copy stored but source remains at ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.WriteFile("file", "detected");
    const std::string vault = dir.Join("vault");
    const Error injected = Error::System(EBUSY, "injected", "");
    Seams seams;
    seams.before = [&](Step step) { return step == c.step ? injected : Error(); };
    auto item = Put(vault, path, secure::Hash("detected"), "X", seams);
    ASSERT_FALSE(item.ok());
    EXPECT_TRUE(item.error().Is(injected));
    EXPECT_TRUE(item.error().text().starts_with(c.prefix)) << item.error().text();
    if (!c.prefix.empty()) {
      // Where the file was held, then the cause.
      EXPECT_NE(item.error().text().find("/" + std::string(kHoldPrefix)), std::string::npos);
      EXPECT_TRUE(item.error().text().ends_with("/source: " + injected.text())) << item.error().text();
    }
    EXPECT_EQ(ReadFile(path), "detected");
    size_t holds = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with(kHoldPrefix)) ++holds;
    }
    EXPECT_EQ(holds, 0u);
    auto listed = List(vault);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), c.item_stays ? 1u : 0u);
  }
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

// Wherever the process dies inside Put, the file is still somewhere: under its name, in a
// hold directory, or (once the item was written) in the vault, from which it restores.
TEST_F(VaultTest, AProcessKilledDuringPutNeverLosesTheFile) {
  const std::string warm = Plant("warm", "warm");
  ASSERT_TRUE(Put(Vault(), warm, secure::Hash("warm"), "X").ok());

  struct KillPoint {
    std::string name;
    std::optional<Step> step;
    std::optional<Op> op;
    bool fail_late = false;  // fail after the item write, so that the rollback runs
  };
  const std::vector<KillPoint> points = {
      {"before the hold directory", Step::kMakeHold, {}},
      {"before the move", Step::kMoveToHold, {}},
      {"after the move", Step::kOpenHeld, {}},
      {"before the item write", Step::kWriteItem, {}},
      {"item written, not renamed", {}, Op::kRename},
      {"item renamed", {}, Op::kSyncDirectory},
      {"before the held file goes", Step::kRemoveHeld, {}},
      {"before the hold directory goes", Step::kRemoveHold, {}},
      {"rollback before the link", Step::kLinkBack, {}, true},
      {"rollback between link and unlink", Step::kUnlinkHeld, {}, true},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    TempDir dir;
    const std::string path = dir.WriteFile("file", kBinary);
    const std::string vault = dir.Join("vault");
    fs::create_directories(vault);
    fs::copy_file(Vault() + "/vault.key", vault + "/vault.key");

    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      auto die = [] { ::kill(::getpid(), SIGKILL); };
      platform::FaultFileSystem faults;
      if (point.op) faults.Before(*point.op, die);
      Seams seams;
      seams.fs = &faults;
      seams.before = [&](Step step) {
        if (point.step && step == *point.step) die();
        if (point.fail_late && step == Step::kRemoveHeld) return Error::Message("late failure");
        return Error();
      };
      (void)Put(vault, path, secure::Hash(kBinary), "X", seams);
      ::_exit(0);  // the kill point was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed";

    std::vector<std::string> copies;
    if (fs::exists(path)) copies.push_back(ReadFile(path));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with(kHoldPrefix) && fs::exists(entry.path() / "source")) {
        copies.push_back(ReadFile(entry.path() / "source"));
      }
    }
    auto listed = List(vault);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    for (const Metadata& m : *listed) {
      const std::string out = dir.Join("restored-" + m.id);
      ASSERT_TRUE(Restore(vault, m.id, out).ok());
      copies.push_back(ReadFile(out));
    }
    ASSERT_FALSE(copies.empty()) << "the file is lost";
    for (const std::string& copy : copies) EXPECT_EQ(copy, kBinary);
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

// Names are bytes on POSIX systems; the item file can only hold valid UTF-8, yet what is
// read back must authenticate. A name with an invalid byte and characters that the JSON
// writer escapes still restores.
TEST_F(VaultTest, ANameWithInvalidUTF8AndEscapedCharactersRestores) {
  const std::string path = Plant(std::string("bad\xff<&>\"\n.bin"), "content");
  auto item = Put(Vault(), path, secure::Hash("content"), std::string("Name\xfe"));
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_EQ(item->original, json::SanitizeUTF8(path));
  const std::string out = dir_.Join("out");
  Error err = Restore(Vault(), item->id, out);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(out), "content");
}

class RestoreTest : public VaultTest {
 protected:
  void SetUp() override {
    auto put = Put(Vault(), Plant("file", "content"), secure::Hash("content"), "X");
    ASSERT_TRUE(put.ok()) << put.error().text();
    item_ = *put;
  }
  std::string ItemPath() const { return Vault() + "/" + item_.id + ".json"; }
  Item ReadItem() const {
    Item item;
    EXPECT_TRUE(secure::ReadJSON(ItemPath(), item).ok());
    return item;
  }
  Metadata item_;
};

TEST_F(RestoreTest, BadIdentifiersAreRefusedBeforeAnythingIsRead) {
  std::string upper = item_.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> invalid = {"", std::string(64, 'g'), item_.id.substr(0, 62), item_.id + "00",
                                            "../" + item_.id.substr(3)};
  for (const std::string& id : invalid) {
    SCOPED_TRACE(id);
    Error err = Restore(Vault(), id, dir_.Join("out"));
    EXPECT_EQ(err.text(), "invalid quarantine ID");
  }
  // Upper case passes the check; on a case-sensitive file system the item is then not found.
  Error err = Restore(Vault(), upper, dir_.Join("out"));
  EXPECT_TRUE(err.IsNotFound()) << err.text();
  EXPECT_FALSE(fs::exists(dir_.Join("out")));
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

// Reading the vault never makes a key: a new one would open none of the stored items, and
// every later quarantine would be sealed under it. The item opens again once the key is
// brought back.
TEST_F(RestoreTest, AMissingKeyIsAnErrorAndNoKeyIsCreated) {
  const std::string key_path = Vault() + "/vault.key";
  const std::string old_key = ReadFile(key_path);
  fs::remove(key_path);
  Error err = Restore(Vault(), item_.id, dir_.Join("out"));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.IsNotFound()) << err.text();
  EXPECT_NE(err.text().find(key_path), std::string::npos) << err.text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(key_path)));
  EXPECT_FALSE(fs::exists(dir_.Join("out")));

  auto listed = List(Vault());
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(key_path)));

  std::ofstream(key_path, std::ios::binary) << old_key;
  err = Restore(Vault(), item_.id, dir_.Join("out"));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(dir_.Join("out")), "content");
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

// A file that parses is not yet an item: anything that Put could not have written fails
// the listing, naming the file, as an unreadable item does; restore refuses it too.
TEST_F(RestoreTest, FilesThatAreNoValidItemFailTheListing) {
  const Item good = ReadItem();
  const std::string other(64, 'b');
  struct Case {
    std::string name;  // the file name in the vault
    std::function<std::string()> content;
    std::string error;  // what follows the file's path
  };
  auto edited = [&](std::function<void(Item&)> edit) {
    return [&good, edit] {
      Item item = good;
      edit(item);
      auto text = json::Encode(item, json::Style::kIndented);
      return text.ok() ? *text : std::string();
    };
  };
  const std::vector<Case> cases = {
      {"{}.json", [] { return std::string("{}"); }, "invalid quarantine ID"},
      {".json", [] { return std::string("{}"); }, "invalid quarantine ID"},
      {other + ".json", [] { return std::string("{}"); }, "quarantine identity mismatch"},
      {other + ".json", [] { return std::string("[]"); }, ""},
      {other + ".json", edited([](Item&) {}), "quarantine identity mismatch"},
      {other + ".json", edited([&](Item& i) { i.metadata.id = other; i.metadata.sha256.clear(); }),
       "invalid quarantine item digest"},
      {other + ".json", edited([&](Item& i) { i.metadata.id = other; i.metadata.sha256[0] = 'A'; }),
       "invalid quarantine item digest"},
      {other + ".json", edited([&](Item& i) { i.metadata.id = other; i.metadata.original.clear(); }),
       "invalid quarantine item path"},
      {other + ".json", edited([&](Item& i) { i.metadata.id = other; i.metadata.created = Time(); }),
       "invalid quarantine item time"},
      {other + ".json", edited([&](Item& i) { i.metadata.id = other; i.nonce.data.clear(); }), "invalid nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.content());
    const std::string path = Vault() + "/" + c.name;
    std::ofstream(path, std::ios::trunc) << c.content();
    auto listed = List(Vault());
    ASSERT_FALSE(listed.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(listed.error().text(), path + ": " + c.error);
    }
    if (c.name == other + ".json") {
      Error err = Restore(Vault(), other, dir_.Join("out"));
      EXPECT_FALSE(err.ok());
      if (!c.error.empty()) {
        EXPECT_EQ(err.text(), c.error);
      }
      EXPECT_FALSE(fs::exists(dir_.Join("out")));
    }
    fs::remove(path);
  }
  auto listed = List(Vault());
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(RestoreTest, AKeyOfAWrongSizeFailsAtCipherCreation) {
  std::ofstream(Vault() + "/vault.key", std::ios::trunc) << "short";
  EXPECT_EQ(Restore(Vault(), item_.id, dir_.Join("out")).text(), "invalid AES key size 5");
  auto put = Put(Vault(), Plant("next", "next"), secure::Hash("next"), "X");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().text(), "invalid AES key size 5");
  EXPECT_EQ(ReadFile(Folder() + "/next"), "next");
}

TEST_F(RestoreTest, NeverOverwritesAndRemovesAPartialDestination) {
  const std::string existing = dir_.WriteFile("existing", "keep me");
  Error err = Restore(Vault(), item_.id, existing);
  EXPECT_TRUE(err.Is(ErrorKind::kAlreadyExists)) << err.text();
  EXPECT_EQ(ReadFile(existing), "keep me");

  const std::string link = dir_.Join("dangling");
  fs::create_symlink(dir_.Join("target-of-link"), link);
  EXPECT_FALSE(Restore(Vault(), item_.id, link).ok());
  EXPECT_FALSE(fs::exists(dir_.Join("target-of-link")));

  for (Op op : {Op::kWrite, Op::kSync, Op::kClose}) {
    SCOPED_TRACE(platform::FaultFileSystem::Name(op));
    platform::FaultFileSystem faults;
    faults.Fail(op, ENOSPC);
    Seams seams;
    seams.fs = &faults;
    const std::string out = dir_.Join("partial");
    err = Restore(Vault(), item_.id, out, seams);
    EXPECT_EQ(err.system_code(), ENOSPC);
    EXPECT_FALSE(fs::exists(out));
  }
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

TEST_F(VaultTest, ListReadsItemsInNameOrderAndIgnoresTheRest) {
  auto none = List(Vault());
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());

  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) {
    auto item = Put(Vault(), Plant(name, name), secure::Hash(name), "X");
    ASSERT_TRUE(item.ok());
    ids.push_back(item->id);
  }
  std::sort(ids.begin(), ids.end());
  std::ofstream(Vault() + "/notes.txt") << "stray";
  std::ofstream(Vault() + "/upper.JSON") << "not an item";
  fs::create_directory(Vault() + "/folder.json");
  auto listed = List(Vault());
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  std::vector<std::string> got;
  for (const Metadata& m : *listed) got.push_back(m.id);
  EXPECT_EQ(got, ids);

  // A link is not a directory, whatever it points to: it is read like an item (never
  // followed) and ends the listing with an error.
  fs::create_directory_symlink(Vault() + "/folder.json", Vault() + "/" + std::string(64, 'f') + ".json");
  auto linked = List(Vault());
  EXPECT_FALSE(linked.ok());
  fs::remove(Vault() + "/" + std::string(64, 'f') + ".json");

  std::ofstream(Vault() + "/" + std::string(64, '0') + ".json") << "{not json";
  auto broken = List(Vault());
  EXPECT_FALSE(broken.ok());
}

}  // namespace
}  // namespace kesto::quarantine
