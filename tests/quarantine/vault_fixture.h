#pragma once
// The fixtures that the vault's tests share on every platform: a folder with one detected
// file and a vault in a separate state directory, and a vault that holds one item.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/vault.h"
#include "secure/files.h"
#include "support/temp_dir.h"

namespace kesto::quarantine {

// A folder with one detected file and a vault in a separate state directory, as the scan
// run lays them out.
class VaultTest : public ::testing::Test {
 protected:
  std::string Plant(const std::string& name, const std::string& content) {
    return dir_.WriteFile("folder/" + name, content);
  }
  std::string Vault() const { return dir_.Join("state/quarantine"); }
  std::string Folder() const { return dir_.Join("folder"); }

  // Quarantines the file at path (absolute, as the vault spells it) for detection while a
  // newcomer takes its name as soon as it is held, with the digest of other content: the
  // check fails after the move, the rollback finds the name taken, and the file stays
  // held for the next use of the vault to settle. Returns Put's error.
  static Error PutWhileTheNameIsTaken(const std::string& vault, const std::string& path,
                                      std::string_view detection) {
    Seams seams;
    seams.before = [&path](Step step) {
      if (step == Step::kOpenHeld) std::ofstream(path) << "newcomer";
      return Error();
    };
    auto item = Put(vault, path, secure::Hash("other"), detection, seams);
    return item.ok() ? Error() : item.error();
  }

  // The names in the folder that start with the hold prefix.
  std::vector<std::string> HoldDirectories() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(kHoldPrefix)) found.push_back(name);
    }
    return found;
  }

  // The item files in the vault.
  std::vector<std::string> Items() const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(Vault())) return found;
    for (const auto& entry : std::filesystem::directory_iterator(Vault())) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".json")) found.push_back(name);
    }
    return found;
  }

  std::vector<std::string> Temporaries() const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(Vault())) return found;
    for (const auto& entry : std::filesystem::directory_iterator(Vault())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".kesto-")) found.push_back(name);
    }
    return found;
  }

  kesto::testing::TempDir dir_;
};

inline constexpr char kBinaryBytes[] = "MZ\0\x01payload\xff\xfe with bytes\n";
inline const std::string kBinary(kBinaryBytes, sizeof kBinaryBytes - 1);

// A vault with one item, of a file "file" with the content "content".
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

}  // namespace kesto::quarantine
