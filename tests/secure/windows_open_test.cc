// The plain and the confined open on Windows (under Wine in CI): the counterparts of the
// POSIX-only cases. Handle inheritance stands for the close-on-exec flag, a directory or a
// junction where a file is expected for links and FIFOs, share modes for another program
// that holds the file, and drive-relative names, streams and case for what only Windows
// paths can say.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "read_all.h"
#include "secure/files.h"
#include "support/temp_dir.h"
#include "support/windows/links.h"

namespace kesto::secure {
namespace {

using kesto::testing::MakeJunction;
using kesto::testing::TempDir;

TEST(WindowsOpenReadTest, OpensARegularFileWithAHandleNoChildInherits) {
  TempDir dir;
  const std::string path = dir.WriteFile("sample.bin", "sample");
  auto opened = OpenReadWithInfo(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->file.name(), path);
  EXPECT_TRUE(opened->info.regular);
  EXPECT_EQ(opened->info.size, 6);
  EXPECT_EQ(ReadAll(opened->file), "sample");
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(opened->file.native(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

// What a caller acts on comes back as a kind: a directory as kIsDirectory (the scan then
// knows the file was swapped), a junction as a refused link, a missing file as not found.
TEST(WindowsOpenReadTest, RefusesWhatIsNotAPlainFileToRead) {
  TempDir dir;
  const std::string secret = dir.WriteFile("secret", "must not be read");
  std::filesystem::create_directory(dir.Join("folder"));
  struct Case {
    std::string name;
    std::string path;
    std::optional<ErrorKind> kind;  // nothing: any failure
  };
  std::vector<Case> cases = {
      {"directory", dir.Join("folder"), ErrorKind::kIsDirectory},
      {"directory named with a separator", dir.Join("folder") + "\\", ErrorKind::kIsDirectory},
      {"missing", dir.Join("missing"), ErrorKind::kNotFound},
      {"in a missing directory", dir.Join("none\\missing"), ErrorKind::kNotFound},
      {"through a file", secret + "\\x", std::nullopt},
      {"zero byte", dir.Join(std::string("secret\0x", 8)), std::nullopt},
      {"empty", "", std::nullopt},
  };
  if (MakeJunction(dir.path().wstring() + L"\\junction", dir.path().wstring() + L"\\folder")) {
    cases.push_back({"junction to a directory", dir.Join("junction"), ErrorKind::kLinkRefused});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = OpenReadWithInfo(c.path);
    ASSERT_FALSE(file.ok());
    if (c.kind) {
      EXPECT_TRUE(file.error().Is(*c.kind)) << file.error().text();
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("folder")));
}

// Another program's share modes decide: one that denies reading refuses the open at once
// (no wait), one that writes while sharing does not.
TEST(WindowsOpenReadTest, AnotherHandlesShareModesDecide) {
  TempDir dir;
  const std::string path = dir.WriteFile("held.bin", "held");
  const std::wstring wide = std::filesystem::path(path).wstring();
  {
    HANDLE exclusive = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE) << GetLastError();
    auto file = OpenRead(path);
    EXPECT_FALSE(file.ok());
    CloseHandle(exclusive);
  }
  HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  auto file = OpenRead(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(ReadAll(*file), "held");
  CloseHandle(writer);
}

class WindowsOpenRootReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_path_ = dir_.Join("root");
    dir_.WriteFile("outside.txt", "outside");
    dir_.WriteFile("root/file.txt", "inside");
    dir_.WriteFile("root/sub/inner.txt", "inner");
    std::filesystem::create_directories(dir_.Join("root/sub/deeper"));
    auto root = platform::OpenDirectory(root_path_);
    ASSERT_TRUE(root.ok()) << root.error().text();
    root_ = std::move(*root);
  }

  TempDir dir_;
  std::string root_path_;
  platform::File root_;
};

// The confined open refuses every ".." and everything that names a place by itself: an
// absolute path, the root of the drive, a drive-relative name, a stream of a file.
TEST_F(WindowsOpenRootReadTest, ResolvesOnlyBeneathTheRoot) {
  struct Case {
    std::string path;
    std::optional<std::string> content;  // nothing: the open fails
  };
  const std::vector<Case> cases = {
      {"file.txt", "inside"},
      {"FILE.TXT", "inside"},  // the file system's names ignore case
      {"sub/inner.txt", "inner"},
      {"sub\\inner.txt", "inner"},
      {".\\sub//inner.txt", "inner"},
      {"sub/./inner.txt", "inner"},
      {"sub/../file.txt", std::nullopt},
      {"../outside.txt", std::nullopt},
      {"..\\outside.txt", std::nullopt},
      {"..", std::nullopt},
      {"sub\\..\\..\\outside.txt", std::nullopt},
      {dir_.Join("outside.txt"), std::nullopt},
      {root_path_ + "\\file.txt", std::nullopt},  // absolute, even when it names a file inside
      {"\\file.txt", std::nullopt},
      {"/file.txt", std::nullopt},
      {"C:file.txt", std::nullopt},
      {"file.txt:stream", std::nullopt},
      {"missing.txt", std::nullopt},
      {"file.txt/x", std::nullopt},
      {"file.txt/", std::nullopt},  // a final separator asks for a directory
      {"", std::nullopt},
      {std::string("file.txt\0x", 10), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = OpenRootRead(root_, c.path);
    ASSERT_EQ(file.ok(), c.content.has_value()) << (file.ok() ? "opened" : file.error().text());
    if (file.ok()) {
      EXPECT_EQ(ReadAll(*file), *c.content);
    }
  }
}

TEST_F(WindowsOpenRootReadTest, ErrorsAreThePlatformsOwn) {
  auto missing = OpenRootRead(root_, "missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text();
  auto deep = OpenRootRead(root_, "sub/nothing/file");
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(deep.error().IsNotFound()) << deep.error().text();
  platform::File closed;
  EXPECT_FALSE(OpenRootRead(closed, "file.txt").ok());
}

TEST_F(WindowsOpenRootReadTest, ADirectoryOpensForItsMetadata) {
  for (const char* path : {"sub", "sub/", "sub\\", ".", "sub\\deeper\\"}) {
    SCOPED_TRACE(path);
    auto file = OpenRootRead(root_, path);
    ASSERT_TRUE(file.ok()) << file.error().text();
    auto info = file->Stat();
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->directory);
  }
}

// A junction below the root could lead anywhere: refused as a link wherever it stands,
// whether it leads out of the root or stays inside.
TEST_F(WindowsOpenRootReadTest, AJunctionIsRefusedWhereverItStands) {
  const std::wstring root = std::filesystem::path(root_path_).wstring();
  if (!MakeJunction(root + L"\\out", std::filesystem::path(dir_.path()).wstring()) ||
      !MakeJunction(root + L"\\sub\\in", root + L"\\sub\\deeper")) {
    GTEST_SKIP() << "no junctions here (error " << GetLastError() << ")";
  }
  for (const char* path : {"out/outside.txt", "out", "sub/in", "sub\\in\\x"}) {
    SCOPED_TRACE(path);
    auto file = OpenRootRead(root_, path);
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(file.error().Is(ErrorKind::kLinkRefused)) << file.error().text();
  }
}

}  // namespace
}  // namespace kesto::secure
