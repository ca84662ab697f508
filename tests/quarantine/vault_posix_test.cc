// The vault's cases that need POSIX: permission bits, symbolic links, FIFOs, names that
// are not UTF-8, a case-sensitive file system, "/" in the paths that errors name, and a
// child process killed part-way with fork.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/file_system.h"
#include "quarantine/vault.h"
#include "secure/files.h"
#include "support/temp_dir.h"
#include "vault_fixture.h"

namespace kesto::quarantine {
namespace {

namespace fs = std::filesystem;
using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;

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

// Names are bytes on POSIX systems; the item file can only hold valid UTF-8, yet what is
// read back must authenticate. A name with an invalid byte and characters that the JSON
// writer escapes still restores.
TEST_F(VaultTest, ANameWithInvalidUTF8AndEscapedCharactersRestores) {
  const std::string path = Plant(std::string("bad\xff<&>\"\n.bin"), "content");
  auto item = Put(Vault(), path, secure::Hash("content"), std::string("Name\xfe"));
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_EQ(item->original, utf8::Sanitize(path));
  const std::string out = dir_.Join("out");
  Error err = Restore(Vault(), item->id, out);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(out), "content");
}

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
