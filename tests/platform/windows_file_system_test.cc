// The Windows side of platform/file_system.h against the real calls (under Wine in CI):
// CreateFileW's CREATE_NEW, MoveFileExW with and without replacing, DeleteFileW, and the
// share modes a file made by CreateExclusive is open with, and the private directory's
// access list read back from the system.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "support/temp_dir.h"
#include "support/windows/access.h"
#include "support/windows/links.h"
#include "support/windows/wine.h"

namespace kesto::platform {
namespace {

using kesto::testing::AccessOf;
using kesto::testing::Grants;
using kesto::testing::ReadFile;
using kesto::testing::TempDir;

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(WindowsFileSystemTest, CreateDirectoriesMakesParentsAndRefusesAFileInTheWay) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  const std::string deep = dir.Join("a\\b/c");
  ASSERT_TRUE(fs.CreateDirectories(deep, 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(fs.CreateDirectories(deep, 0700).ok()) << "an existing directory is fine";
  const std::string file = dir.WriteFile("plain", "x");
  EXPECT_FALSE(fs.CreateDirectories(file, 0700).ok());
  EXPECT_FALSE(fs.CreateDirectories(file + "\\below", 0700).ok());
}

// The state directory's counterpart of mode 0700: SYSTEM and Administrators only, with
// full control, nothing inherited from the parent (whose entries, in %ProgramData%, let
// every local user read), and what is made inside inherits the two entries.
//
// Wine keeps no access lists on a Unix file system: it maps the entries to the mode bits
// of the directory and reads them back from those, so there the protection shows as the
// entry for Everyone gone (no access for others), without the protected flag, and a new
// file gets its access from the mode it is created with.
TEST(WindowsFileSystemTest, APrivateDirectoryHasAProtectedAccessListOfSystemAndAdministrators) {
  struct Case {
    std::string name;
    std::function<std::string(TempDir&)> prepare;  // the directory's path
  };
  const std::vector<Case> cases = {
      {"missing, with missing parents", [](TempDir& dir) { return dir.Join("a\\b/state"); }},
      {"existing, with a file in it",
       [](TempDir& dir) {
         dir.WriteFile("state\\old.json", "{}\n");
         return dir.Join("state");
       }},
      {"made private before", [](TempDir& dir) {
         const std::string path = dir.Join("again");
         EXPECT_TRUE(MakePrivateDirectory(path).ok());
         return path;
       }}};
  const bool wine = testing::UnderWine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.prepare(dir);
    // The parent's own access list is an ordinary, inheriting one that lets everyone read.
    const std::string parent = AccessOf(dir.path().string());
    ASSERT_EQ(parent.rfind("D:P", 0), std::string::npos) << parent;
    ASSERT_TRUE(Grants(parent, "WD") || Grants(parent, "BU") || Grants(parent, "AU")) << parent;

    const Error made = MakePrivateDirectory(path);
    ASSERT_TRUE(made.ok()) << made.text();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    const std::string access = AccessOf(path);
    for (std::string_view others : testing::kOtherUsers) EXPECT_FALSE(Grants(access, others)) << access;
    EXPECT_TRUE(Grants(access, "SY")) << access;
    if (wine) continue;
    EXPECT_EQ(access, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

    // A file and a directory made inside afterwards carry exactly the two entries,
    // inherited (ID), and nothing else.
    const std::string file = path + "\\config.json";
    FileSystem& fs = SystemFileSystem();
    auto created = fs.CreateExclusive(file);
    ASSERT_TRUE(created.ok()) << created.error().text();
    ASSERT_TRUE(fs.Close(*created).ok());
    EXPECT_EQ(AccessOf(file), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
    ASSERT_TRUE(fs.CreateDirectories(path + "\\quarantine", 0700).ok());
    EXPECT_EQ(AccessOf(path + "\\quarantine"), "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)");
  }
}

TEST(WindowsFileSystemTest, APrivateDirectoryBehindAFileFails) {
  TempDir dir;
  const std::string file = dir.WriteFile("plain", "x");
  EXPECT_FALSE(MakePrivateDirectory(file).ok());
  EXPECT_FALSE(MakePrivateDirectory(file + "\\below").ok());
  EXPECT_EQ(ReadFile(file), "x");
}

TEST(WindowsFileSystemTest, CreateExclusiveNeverReusesAName) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  const std::string path = dir.Join("new");
  auto file = fs.CreateExclusive(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  ASSERT_TRUE(fs.Write(*file, "first").ok());
  ASSERT_TRUE(fs.Sync(*file).ok());
  ASSERT_TRUE(fs.Close(*file).ok());

  auto again = fs.CreateExclusive(path);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrorKind::kAlreadyExists)) << again.error().text();
  EXPECT_EQ(ReadFile(path), "first");
  auto onto_directory = fs.CreateExclusive(dir.path().string());
  EXPECT_FALSE(onto_directory.ok());
}

// The temporary of an atomic write is still open while it is renamed into place and may be
// read by a scanner meanwhile: the share modes must allow both.
TEST(WindowsFileSystemTest, AnOpenNewFileMayBeReadAndRenamed) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  const std::string temporary = dir.Join("tmp");
  const std::string final_name = dir.Join("final");
  auto file = fs.CreateExclusive(temporary);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(fs.Write(*file, "payload").ok());
  HANDLE reader =
      CreateFileA(temporary.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  EXPECT_TRUE(fs.Rename(temporary, final_name).ok());
  ASSERT_TRUE(fs.Close(*file).ok());
  EXPECT_EQ(ReadFile(final_name), "payload");
  EXPECT_FALSE(Exists(temporary));
}

TEST(WindowsFileSystemTest, RenamesAndRemoves) {
  struct Case {
    std::string name;
    bool target_exists;
    bool replace;  // Rename rather than RenameNoReplace
    bool moves;
  };
  const std::vector<Case> cases = {
      {"rename onto a free name", false, true, true},
      {"rename replaces", true, true, true},
      {"no-replace onto a free name", false, false, true},
      {"no-replace onto a taken name", true, false, false},
  };
  FileSystem& fs = SystemFileSystem();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string from = dir.WriteFile("from", "new");
    const std::string to = dir.Join("to");
    if (c.target_exists) dir.WriteFile("to", "old");
    const Error err = c.replace ? fs.Rename(from, to) : fs.RenameNoReplace(from, to);
    if (c.moves) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(ReadFile(to), "new");
      EXPECT_FALSE(Exists(from));
    } else {
      EXPECT_TRUE(err.Is(ErrorKind::kAlreadyExists)) << err.text();
      EXPECT_EQ(ReadFile(to), "old");
      EXPECT_EQ(ReadFile(from), "new") << "nothing moves";
    }
  }
}

// Remove is the removal of a file, as unlink is on POSIX: a directory, even an empty one,
// stays.
TEST(WindowsFileSystemTest, RemoveDeletesFilesOnly) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  const std::string file = dir.WriteFile("file", "x");
  EXPECT_TRUE(fs.Remove(file).ok());
  EXPECT_FALSE(Exists(file));
  const Error missing = fs.Remove(file);
  EXPECT_TRUE(missing.IsNotFound()) << missing.text();

  const std::string empty = dir.Join("empty");
  ASSERT_TRUE(fs.CreateDirectories(empty, 0700).ok());
  EXPECT_FALSE(fs.Remove(empty).ok());
  EXPECT_TRUE(std::filesystem::is_directory(empty));
}

// As unlink on POSIX, Remove does not ask the file's own mode: a read-only file goes too.
TEST(WindowsFileSystemTest, RemoveDeletesAReadOnlyFile) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  const std::string path = dir.WriteFile("read-only", "x");
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  const Error err = fs.Remove(path);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_FALSE(Exists(path));
}

// A reader that holds the old file for a moment (sharing deletion, as every open of the
// platform layer does) delays its replacement but does not fail it; one that refuses
// deletion fails it, and the old content stays.
TEST(WindowsFileSystemTest, RenameReplacesAFileAReaderLetsGoOf) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  const std::string to = dir.WriteFile("to", "old");
  {
    const std::string from = dir.WriteFile("from", "refused");
    HANDLE holder = CreateFileA(to.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_FALSE(fs.Rename(from, to).ok());
    CloseHandle(holder);
    EXPECT_EQ(ReadFile(to), "old");
  }
  const std::string from = dir.WriteFile("from", "new");
  auto reader = OpenForRead(to);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  // The thread owns the reader from here until it is joined; this one does not touch it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)reader->Close();
  });
  const Error err = fs.Rename(from, to);
  release.join();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(to), "new");
  EXPECT_FALSE(Exists(from));
}

TEST(WindowsFileSystemTest, SetModeWithoutOwnerWriteMakesTheFileReadOnly) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  const std::string path = dir.Join("mode");
  auto file = fs.CreateExclusive(path);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(fs.SetMode(*file, 0400).ok());
  ASSERT_TRUE(fs.Close(*file).ok());
  EXPECT_NE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the temporary directory goes
}

// The find data types each entry: a junction or a symbolic link (where one can be made;
// Wine makes neither) as a link, whatever it leads to; names come back as UTF-8.
TEST(WindowsFileSystemTest, ListTypesEveryKindOfEntry) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  const std::string list = dir.Join("list");
  const std::string unicode = "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB";  // "файл"
  dir.WriteFile("list\\regular", "x");
  ASSERT_TRUE(fs.CreateDirectories(list + "\\directory", 0700).ok());
  ASSERT_TRUE(fs.CreateDirectories(list + "\\" + unicode, 0700).ok());
  std::map<std::string, EntryType> expected = {{"regular", EntryType::kRegular},
                                               {"directory", EntryType::kDirectory},
                                               {unicode, EntryType::kDirectory}};
  const std::wstring wide_list = std::filesystem::path(list).wstring();
  if (kesto::testing::MakeJunction(wide_list + L"\\junction", wide_list + L"\\directory")) {
    expected["junction"] = EntryType::kLink;
  }
  // Wine may report a symbolic link made that then is nowhere to be seen.
  const std::wstring symlink = wide_list + L"\\symlink";
  if (CreateSymbolicLinkW(symlink.c_str(), L"regular", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      GetFileAttributesW(symlink.c_str()) != INVALID_FILE_ATTRIBUTES) {
    expected["symlink"] = EntryType::kLink;
  }
  auto listed = fs.List(list);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  std::map<std::string, EntryType> types;
  for (const DirEntry& entry : *listed) types[entry.name] = entry.type;
  EXPECT_EQ(types, expected);
  EXPECT_EQ(listed->size(), expected.size());

  auto empty = fs.List(list + "\\directory");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  auto missing = fs.List(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text();
  EXPECT_EQ(missing.error().text().rfind("open " + dir.Join("missing") + ": ", 0), 0u)
      << missing.error().text();
  auto file = fs.List(list + "\\regular");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text().rfind("open " + list + "\\regular: ", 0), 0u) << file.error().text();
}

}  // namespace
}  // namespace kesto::platform
