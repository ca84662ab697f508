// The vault's cases that only Windows can set up (under Wine in CI), against the real
// calls of quarantine/windows/directory.cc: a file that another handle holds open with its
// share modes, names outside ASCII through the UTF-16 calls, the system's separator in the
// names of the vault's files, and a junction in the vault. The cases of every platform, with
// Windows' expectations, are in vault_test.cc.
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
      for (const std::string& hold : HoldDirectories())
        EXPECT_TRUE(fs::is_empty(Folder() + "/" + hold)) << hold;
    } else {
      EXPECT_EQ(ReadFile(path), "detected");
      EXPECT_TRUE(HoldDirectories().empty());
    }
  }
  EXPECT_EQ(Items().size(), 1u);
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
