// The vault's cases that only POSIX can set up: names that are not UTF-8, links inside the
// vault, and a child process killed part-way with fork. The cases of every platform, with
// POSIX's expectations (modes, errno values, a case-sensitive file system), are in
// vault_test.cc.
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

// Wherever the process dies inside Put, the file is still somewhere: under its name, in a
// hold directory, or (once the item was written) in the vault, from which it restores.
// And the next use of the vault leaves it in exactly one place with its true name.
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
      {"before the hold is recorded", Step::kRecordHold, {}},
      {"hold recorded, not made", Step::kMakeHold, {}},
      {"before the name is recorded", Step::kRecordName, {}},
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

    // The next use of the vault settles what the kill left: the file is under its name or
    // in the vault under its true path, once, and no hold or temporary file remains.
    for (const Recovered& one : Recover(vault)) {
      EXPECT_NE(one.outcome, Recovered::Outcome::kFailed) << one.error.text();
      EXPECT_EQ(one.original, path);
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".kesto-")) << name << " remains beside the file";
    }
    for (const std::string& where : {vault, vault + "/" + std::string(kHoldsDir)}) {
      if (!fs::exists(where)) continue;
      for (const auto& entry : fs::directory_iterator(where)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".kesto-")) << name << " remains in " << where;
        EXPECT_NE(where, vault + "/" + std::string(kHoldsDir)) << "the record " << name << " remains";
      }
    }
    listed = List(vault);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    int stored = 0;
    for (const Metadata& m : *listed) {
      if (m.original != path) continue;
      ++stored;
      EXPECT_EQ(m.sha256, secure::Hash(kBinary));
    }
    const bool in_place = fs::exists(path);
    if (in_place) {
      EXPECT_EQ(ReadFile(path), kBinary);
    }
    // A file given back its name after its item was stored (the late failure) is both.
    EXPECT_EQ(stored, in_place && !point.fail_late ? 0 : 1) << (in_place ? "in place" : "not in place");
  }
}

// A symbolic link that took the file's name, even one to the held file itself, is not the
// file given back: the next use stores the file in the vault and leaves the link alone.
TEST_F(VaultTest, ALinkToTheHeldFileIsNotTheFileGivenBack) {
  const std::string path = Plant("file", "detected");
  Seams seams;
  seams.before = [&](Step step) {
    if (step != Step::kOpenHeld) return Error();
    const std::vector<std::string> made = HoldDirectories();
    EXPECT_EQ(made.size(), 1u);
    if (made.size() == 1) fs::create_symlink(fs::path(made[0]) / std::string(kHeldName), path);
    return Error();
  };
  ASSERT_FALSE(Put(Vault(), path, secure::Hash("other"), "X", seams).ok());
  ASSERT_TRUE(fs::is_symlink(path));

  const std::vector<Recovered> settled = Recover(Vault());
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].outcome, Recovered::Outcome::kStored) << settled[0].error.text();
  EXPECT_TRUE(fs::is_symlink(path));
  const std::string out = dir_.Join("restored");
  ASSERT_TRUE(Restore(Vault(), settled[0].item.id, out).ok());
  EXPECT_EQ(ReadFile(out), "detected");
  EXPECT_TRUE(HoldDirectories().empty());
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
      {other + ".json", edited([&](Item& i) {
         i.metadata.id = other;
         i.metadata.sha256.clear();
       }),
       "invalid quarantine item digest"},
      {other + ".json", edited([&](Item& i) {
         i.metadata.id = other;
         i.metadata.sha256[0] = 'A';
       }),
       "invalid quarantine item digest"},
      {other + ".json", edited([&](Item& i) {
         i.metadata.id = other;
         i.metadata.original.clear();
       }),
       "invalid quarantine item path"},
      {other + ".json", edited([&](Item& i) {
         i.metadata.id = other;
         i.metadata.created = Time();
       }),
       "invalid quarantine item time"},
      {other + ".json", edited([&](Item& i) {
         i.metadata.id = other;
         i.nonce.data.clear();
       }),
       "invalid nonce"},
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
