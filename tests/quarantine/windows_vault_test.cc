// The vault on Windows (under Wine in CI): the relative opens, moves, links and deletions of
// quarantine/windows/directory.cc against the real calls. Counterparts of the POSIX-only
// cases: a file that another handle holds open with its share modes, a directory or a
// junction where a file is expected, a case-insensitive file system, and the system's own
// separator in the paths that errors name.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "quarantine/vault.h"
#include "secure/files.h"
#include "support/temp_dir.h"
#include "support/windows/links.h"
#include "vault_fixture.h"

namespace kesto::quarantine {
namespace {

namespace fs = std::filesystem;
using kesto::testing::MakeJunction;
using kesto::testing::ReadFile;

// A handle of another program on path, open for reading with the given share modes, until
// it is closed or goes out of scope.
class OtherHandle {
 public:
  OtherHandle(const std::string& path, DWORD share)
      : handle_(CreateFileW(platform::PathFromText(path).wstring().c_str(), GENERIC_READ, share, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherHandle() { Close(); }
  OtherHandle(const OtherHandle&) = delete;
  OtherHandle& operator=(const OtherHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

TEST_F(VaultTest, WindowsPutTakesTheFileAwayAndRestoreGivesItBack) {
  const std::string path = Plant("evil.exe", kBinary);
  auto item = Put(Vault(), path, secure::Hash(kBinary), "Test.Detection");
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(HoldDirectories().empty());
  EXPECT_EQ(Items(), std::vector<std::string>{item->id + ".json"});
  EXPECT_EQ(item->original, platform::AbsolutePath(path).value());
  EXPECT_EQ(fs::file_size(Vault() + "/vault.key"), 32u);
  EXPECT_EQ(ReadFile(Vault() + "/" + item->id + ".json").find("payload"), std::string::npos);
  for (const char* name : {"first.bin", "second.bin"}) {
    SCOPED_TRACE(name);
    const std::string out = dir_.Join(name);
    Error err = Restore(Vault(), item->id, out);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(ReadFile(out), kBinary);
  }
}

// Names are UTF-16 on Windows: a name outside ASCII goes through every relative open, the
// move into the hold directory and the item's path, and restores under its own name.
TEST_F(VaultTest, WindowsANameOutsideASCIIIsTakenAndRestored) {
  const std::string name = "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB \xE2\x82\xAC.exe";  // "файл €.exe"
  const fs::path wide = platform::PathFromText(Folder()) / platform::PathFromText(name);
  fs::create_directories(wide.parent_path());
  std::ofstream(wide, std::ios::binary) << "content";
  const std::string path = platform::TextFromPath(wide);
  auto item = Put(Vault(), path, secure::Hash("content"), "X");
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_EQ(item->original, platform::AbsolutePath(path).value());
  EXPECT_FALSE(fs::exists(wide));
  const std::string out = platform::JoinPath(dir_.path().string(), name);
  Error err = Restore(Vault(), item->id, out);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(platform::PathFromText(out)), "content");
}

TEST_F(VaultTest, WindowsOnlyRegularFilesUpToSixteenMebibytesAreTaken) {
  const std::string over(static_cast<size_t>(kMaxFileBytes) + 1, 'a');
  const std::string big = Plant("big", over);
  const std::string small = Plant("small", "small");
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
  const std::wstring junction = fs::path(Folder() + "\\junction").wstring();
  if (MakeJunction(junction, fs::path(Folder() + "\\dir").wstring())) {
    refused.push_back({"junction to a directory", Folder() + "\\junction", secure::Hash("")});
  }
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto item = Put(Vault(), c.path, c.digest, "X");
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().text(), "quarantine requires a regular file <=16 MiB");
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));
  }
  EXPECT_EQ(ReadFile(big).size(), over.size());
  EXPECT_TRUE(HoldDirectories().empty());
  EXPECT_TRUE(Items().empty());
}

// A program that has the detected file open decides with its share modes whether it may be
// moved: without delete sharing the move is refused and the file keeps its name; with it
// the file is taken, and once that program lets go no copy of it is left in the folder.
// (Its hold directory may stay behind, empty: the held file's deletion waits for the other
// handle, so the directory is not yet empty when Put removes it.)
TEST_F(VaultTest, WindowsAFileOpenElsewhereIsTakenOnlyWhenItsShareModesAllow) {
  struct Case {
    std::string name;
    DWORD share;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"read sharing only", FILE_SHARE_READ, false},
      {"read and write sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"delete sharing too", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Plant("open.exe", "detected");
    OtherHandle other(path, c.share);
    ASSERT_TRUE(other.valid()) << GetLastError();
    auto item = Put(Vault(), path, secure::Hash("detected"), "X");
    ASSERT_EQ(item.ok(), c.taken) << (item.ok() ? "taken" : item.error().text());
    other.Close();
    if (c.taken) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      const std::string out = dir_.Join("restored-" + item->id);
      ASSERT_TRUE(Restore(Vault(), item->id, out).ok());
      EXPECT_EQ(ReadFile(out), "detected");
      for (const std::string& hold : HoldDirectories()) EXPECT_TRUE(fs::is_empty(Folder() + "/" + hold)) << hold;
    } else {
      EXPECT_EQ(ReadFile(path), "detected");
      EXPECT_TRUE(HoldDirectories().empty());
    }
  }
  EXPECT_EQ(Items().size(), 1u);
}

// The rollback's link never replaces a file that took the name meanwhile: the original
// stays held, with its content, and the newcomer keeps the name.
TEST_F(VaultTest, WindowsANameTakenDuringRollbackLeavesTheSourceHeld) {
  const std::string path = Plant("file", "original");
  Seams seams;
  seams.before = [&](Step step) {
    if (step == Step::kOpenHeld) std::ofstream(path) << "newcomer";
    return Error();
  };
  auto item = Put(Vault(), path, secure::Hash("something else"), "X", seams);
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().text(), "source changed since detection; quarantine refused");
  EXPECT_EQ(ReadFile(path), "newcomer");
  auto holds = HoldDirectories();
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(ReadFile(Folder() + "/" + holds[0] + "/source"), "original");
  EXPECT_TRUE(Items().empty());
}

// The held path that an error names is written with the system's separator, as the path
// the file came from is.
TEST_F(VaultTest, WindowsFailedStepsNameTheHeldFileInTheSystemsForm) {
  struct Case {
    Step step;
    std::string prefix;
    bool item_stays;
  };
  const std::vector<Case> cases = {
      {Step::kOpenHeld, "source retained at ", false},
      {Step::kRemoveHeld, "encrypted copy stored but source remains at ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    kesto::testing::TempDir dir;
    const std::string path = dir.WriteFile("file", "detected");
    const std::string vault = dir.Join("vault");
    const Error injected = Error::System(ERROR_BUSY, "injected", "");
    Seams seams;
    seams.before = [&](Step step) { return step == c.step ? injected : Error(); };
    auto item = Put(vault, path, secure::Hash("detected"), "X", seams);
    ASSERT_FALSE(item.ok());
    EXPECT_TRUE(item.error().Is(injected));
    const std::string& text = item.error().text();
    EXPECT_TRUE(text.starts_with(c.prefix + dir.path().string() + "\\" + std::string(kHoldPrefix))) << text;
    EXPECT_TRUE(text.ends_with("\\source: " + injected.text())) << text;
    EXPECT_EQ(ReadFile(path), "detected");
    auto listed = List(vault);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    EXPECT_EQ(listed->size(), c.item_stays ? 1u : 0u);
  }
}

// NTFS compares names without regard to case: an identifier in upper case passes the
// syntax check and opens the item's file, whose own identifier then refuses it.
TEST_F(RestoreTest, WindowsAnUpperCaseIdentifierOpensTheItemAndIsRefused) {
  std::string upper = item_.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, item_.id);
  Error err = Restore(Vault(), upper, dir_.Join("out"));
  EXPECT_EQ(err.text(), "quarantine identity mismatch");
  EXPECT_FALSE(fs::exists(dir_.Join("out")));
}

// What the item files and the key are called in errors: the vault's path, the system's
// separator, the name.
TEST_F(RestoreTest, WindowsErrorsNameTheVaultsFilesInTheSystemsForm) {
  const std::string key_path = platform::JoinPath(Vault(), "vault.key");
  ASSERT_TRUE(key_path.ends_with("quarantine\\vault.key")) << key_path;
  const std::string old_key = ReadFile(key_path);
  fs::remove(key_path);
  Error err = Restore(Vault(), item_.id, dir_.Join("out"));
  EXPECT_TRUE(err.IsNotFound()) << err.text();
  EXPECT_NE(err.text().find(key_path), std::string::npos) << err.text();
  EXPECT_FALSE(fs::exists(key_path));
  std::ofstream(key_path, std::ios::binary) << old_key;

  const std::string stray = platform::JoinPath(Vault(), "{}.json");
  std::ofstream(stray) << "{}";
  auto listed = List(Vault());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), stray + ": invalid quarantine ID");
  fs::remove(stray);
  ASSERT_TRUE(Restore(Vault(), item_.id, dir_.Join("out")).ok());
  EXPECT_EQ(ReadFile(dir_.Join("out")), "content");
}

// Restore makes a new file: whatever holds the name, a file, a directory or a junction,
// stays as it was.
TEST_F(RestoreTest, WindowsNeverReplacesWhatHoldsTheDestination) {
  dir_.WriteFile("existing", "keep me");
  fs::create_directory(dir_.Join("folder-in-the-way"));
  std::vector<std::string> taken = {dir_.Join("existing"), dir_.Join("folder-in-the-way")};
  const std::wstring junction = dir_.path().wstring() + L"\\junction";
  if (MakeJunction(junction, dir_.path().wstring() + L"\\folder-in-the-way")) taken.push_back(dir_.Join("junction"));
  for (const std::string& path : taken) {
    SCOPED_TRACE(path);
    Error err = Restore(Vault(), item_.id, path);
    EXPECT_TRUE(err.Is(ErrorKind::kAlreadyExists)) << err.text();
  }
  EXPECT_EQ(ReadFile(dir_.Join("existing")), "keep me");
  EXPECT_TRUE(fs::is_empty(dir_.Join("folder-in-the-way")));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kesto-")) << entry.path();
  }
}

// A junction named like an item is no directory to skip: it is read like an item, never
// followed into, and fails the listing, as a link does on POSIX.
TEST_F(VaultTest, WindowsAJunctionNamedLikeAnItemFailsTheListing) {
  ASSERT_TRUE(Put(Vault(), Plant("a", "a"), secure::Hash("a"), "X").ok());
  fs::create_directory(Vault() + "/folder.json");
  auto plain = List(Vault());
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain->size(), 1u);
  const std::wstring link = fs::path(Vault() + "\\" + std::string(64, 'f') + ".json").wstring();
  if (!MakeJunction(link, fs::path(Vault() + "\\folder.json").wstring())) GTEST_SKIP() << "no junctions here";
  EXPECT_FALSE(List(Vault()).ok());
}

}  // namespace
}  // namespace kesto::quarantine
