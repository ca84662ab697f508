// The plain and the confined open's cases on every platform, with each platform's
// expectations beside them: what a name means differs (Windows ignores case, takes "\" as a
// separator and refuses drive-relative names and streams; POSIX has symbolic links, FIFOs
// and errno values to check), what is refused and why does not. Cases that only one platform
// can set up are in open_posix_test.cc (descriptor flags, /proc, the kernel call beside the
// walk) and windows_open_test.cc (share modes, junctions).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "open_root.h"
#include "read_all.h"
#include "secure/files.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "support/windows/links.h"
#else
#include <errno.h>
#include <fcntl.h>
#endif

namespace kesto::secure {
namespace {

using kesto::testing::TempDir;
#ifndef _WIN32
using open_root::Symlink;
#endif

#ifdef _WIN32
// A handle that no child process inherits.
bool NotInherited(const platform::File& file) {
  DWORD flags = 0;
  return GetHandleInformation(file.native(), &flags) && (flags & HANDLE_FLAG_INHERIT) == 0;
}
#else
bool NotInherited(const platform::File& file) { return (::fcntl(file.native(), F_GETFD) & FD_CLOEXEC) != 0; }
#endif

TEST(OpenReadTest, OpensARegularFileWithAHandleNoChildInherits) {
  TempDir dir;
  const std::string path = dir.WriteFile("sample.bin", "sample");
  auto opened = OpenReadWithInfo(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->file.name(), path);
  EXPECT_TRUE(opened->info.regular);
  EXPECT_EQ(opened->info.size, 6);
  EXPECT_EQ(ReadAll(opened->file), "sample");
  EXPECT_TRUE(NotInherited(opened->file));
  auto plain = OpenRead(path);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain->name(), path);
  EXPECT_EQ(ReadAll(*plain), "sample");
  EXPECT_TRUE(NotInherited(*plain));
}

TEST(OpenReadTest, OthersMayDeleteAndRenameTheOpenFile) {
  TempDir dir;
  std::string path = dir.WriteFile("sample.bin", "still here");
  auto file = OpenRead(path);
  ASSERT_TRUE(file.ok());
  // An open descriptor refers to the file and not to its name, so the content stays readable after
  // both the rename and the removal.
  std::filesystem::rename(path, dir.Join("moved.bin"));
  std::filesystem::remove(dir.Join("moved.bin"));
  EXPECT_EQ(ReadAll(*file), "still here");
}

// What a caller acts on comes back as a kind: a directory as kIsDirectory (the scan then
// knows the file was swapped), a link or junction as a refused link, a missing file as not
// found; POSIX also gives the errno values.
TEST(OpenReadTest, RefusesWhatIsNotAPlainFileToRead) {
  TempDir dir;
  const std::string secret = dir.WriteFile("secret", "must not be read");
  std::filesystem::create_directory(dir.Join("folder"));
  struct Case {
    std::string name;
    std::string path;
    std::optional<ErrorKind> kind;  // nothing: any failure
    int code = 0;                   // the system's code where the platform's table gives one
  };
#ifdef _WIN32
  std::vector<Case> cases = {
      {"directory", dir.Join("folder"), ErrorKind::kIsDirectory},
      {"directory named with a separator", dir.Join("folder") + "\\", ErrorKind::kIsDirectory},
      {"missing", dir.Join("missing"), ErrorKind::kNotFound},
      {"in a missing directory", dir.Join("none\\missing"), ErrorKind::kNotFound},
      {"through a file", secret + "\\x", std::nullopt},
      {"zero byte", dir.Join(std::string("secret\0x", 8)), std::nullopt},
      {"empty", "", std::nullopt},
  };
  if (testing::MakeJunction(dir.path().wstring() + L"\\junction", dir.path().wstring() + L"\\folder")) {
    cases.push_back({"junction to a directory", dir.Join("junction"), ErrorKind::kLinkRefused});
  }
#else
  Symlink(secret, dir.Join("link"));
  Symlink(dir.Join("nowhere"), dir.Join("dangling"));
  Symlink(dir.path().string(), dir.Join("dirlink"));
  const std::vector<Case> cases = {
      {"link to a file", dir.Join("link"), ErrorKind::kLinkRefused, ELOOP},
      {"dangling link", dir.Join("dangling"), ErrorKind::kLinkRefused, ELOOP},
      {"link to a directory", dir.Join("dirlink"), ErrorKind::kLinkRefused, ELOOP},
      {"directory", dir.Join("folder"), ErrorKind::kIsDirectory, EISDIR},
      {"missing", dir.Join("missing"), ErrorKind::kNotFound, ENOENT},
      {"in a missing directory", dir.Join("none/missing"), ErrorKind::kNotFound, ENOENT},
      {"through a file", secret + "/x", std::nullopt, ENOTDIR},
      {"zero byte", dir.Join(std::string("secret\0x", 8)), std::nullopt, EINVAL},
      {"empty", "", std::nullopt, ENOENT},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = OpenReadWithInfo(c.path);
    ASSERT_FALSE(file.ok());
    if (c.kind) {
      EXPECT_TRUE(file.error().Is(*c.kind)) << file.error().text();
    }
    if (c.code != 0) {
      EXPECT_EQ(file.error().system_code(), c.code) << file.error().text();
    }
    auto plain = OpenRead(c.path);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().text(), file.error().text());
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("folder")));
  // Errors are the system's, recognisable as not-found without unwrapping.
  auto missing = OpenRead(dir.Join("missing"));
  EXPECT_TRUE(missing.error().IsNotFound());
#ifndef _WIN32
  EXPECT_EQ(missing.error().text(), "open " + dir.Join("missing") + ": no such file or directory");
#endif
}

using open_root::Opener;
using open_root::Openers;
using open_root::OpenRootReadTest;

// The confined open refuses every ".." that climbs above the root and everything that names
// a place by itself: an absolute path, the root of the drive, a drive-relative name, a
// stream of a file.
TEST_F(OpenRootReadTest, ResolvesOnlyBeneathTheRoot) {
  struct Case {
    std::string path;
    std::optional<std::string> content;  // nothing: the open fails
    bool strict_fails = false;           // fails only with a strict opener
  };
  std::vector<Case> cases = {
      {"file.txt", "inside"},
      {"sub/inner.txt", "inner"},
      {"sub/./inner.txt", "inner"},
      {"sub/../file.txt", "inside", true},
      {"../outside.txt", std::nullopt},
      {"sub/../../outside.txt", std::nullopt},
      {"..", std::nullopt},
      {"..\\outside.txt", std::nullopt},  // on POSIX one odd name, and it does not exist
      {"sub\\..\\..\\outside.txt", std::nullopt},
      {dir_.Join("outside.txt"), std::nullopt},
      {dir_.Join("root/file.txt"), std::nullopt},  // absolute, even when it names a file inside
      {"/file.txt", std::nullopt},
      {"\\file.txt", std::nullopt},
      {"C:file.txt", std::nullopt},
      {"file.txt:stream", std::nullopt},
      {"missing.txt", std::nullopt},
      {"file.txt/x", std::nullopt},
      {"file.txt/", std::nullopt},  // a final separator asks for a directory
      {"", std::nullopt},
      {std::string("file.txt\0x", 10), std::nullopt},
  };
#ifdef _WIN32
  const std::vector<Case> own = {
      {"FILE.TXT", "inside"},  // the file system's names ignore case
      {"sub\\inner.txt", "inner"},
      {".\\sub//inner.txt", "inner"},
      {root_path_ + "\\file.txt", std::nullopt},
  };
#else
  const std::vector<Case> own = {
      {"./sub//inner.txt", "inner"},
      {"FILE.TXT", std::nullopt},
      {"link_in", std::nullopt},  // a final link is never followed, even one that stays inside
      {"sub/dir_in", std::nullopt},
      {"sub/dir_in/../inner.txt", "inner", true},
      {"fifo", ""},  // opens at once; no writer, so empty
      {"link_out", std::nullopt},
      {"link_abs", std::nullopt},
      {"sub/dir_out/outside.txt", std::nullopt},
      {"sub/dir_out/root/file.txt", std::nullopt},
      {root_path_ + "/file.txt", std::nullopt},
  };
#endif
  cases.insert(cases.end(), own.begin(), own.end());
  for (const Opener& opener : Openers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(opener.name) + " " + c.path);
      auto file = opener.open(root_, c.path);
      const bool expect_open = c.content.has_value() && !(opener.strict && c.strict_fails);
      ASSERT_EQ(file.ok(), expect_open) << (file.ok() ? "opened" : file.error().text());
      if (file.ok()) {
        EXPECT_EQ(ReadAll(*file), *c.content);
      }
    }
  }
}

TEST_F(OpenRootReadTest, ErrorsAreThePlatformsOwn) {
#ifdef _WIN32
  constexpr int kOutside = ERROR_NOT_SAME_DEVICE;
  const std::string absolute_path = "C:\\Windows\\win.ini";
#else
  constexpr int kOutside = EXDEV;
  const std::string absolute_path = "/etc/hostname";
#endif
  for (const Opener& opener : Openers()) {
    SCOPED_TRACE(opener.name);
    auto missing = opener.open(root_, "missing.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text();
    auto deep = opener.open(root_, "sub/nothing/file");
    ASSERT_FALSE(deep.ok());
    EXPECT_TRUE(deep.error().IsNotFound()) << deep.error().text();
    auto escape = opener.open(root_, "../outside.txt");
    ASSERT_FALSE(escape.ok());
    EXPECT_EQ(escape.error().system_code(), kOutside) << escape.error().text();
    auto absolute = opener.open(root_, absolute_path);
    ASSERT_FALSE(absolute.ok());
    EXPECT_EQ(absolute.error().system_code(), kOutside) << absolute.error().text();
  }
}

TEST_F(OpenRootReadTest, ADirectoryOpensForItsMetadata) {
  std::vector<const char*> paths = {"sub", "sub/", ".", "sub/deeper/"};
#ifdef _WIN32
  paths.push_back("sub\\");
  paths.push_back("sub\\deeper\\");
#endif
  for (const Opener& opener : Openers()) {
    SCOPED_TRACE(opener.name);
    for (const char* path : paths) {
      SCOPED_TRACE(path);
      auto file = opener.open(root_, path);
      ASSERT_TRUE(file.ok()) << file.error().text();
      auto info = file->Stat();
      ASSERT_TRUE(info.ok());
      EXPECT_TRUE(info->directory);
    }
    EXPECT_FALSE(opener.open(root_, "file.txt/").ok());
  }
}

TEST_F(OpenRootReadTest, AClosedRootIsRefused) {
#ifdef _WIN32
  constexpr int kClosed = ERROR_INVALID_HANDLE;
#else
  constexpr int kClosed = EBADF;
#endif
  platform::File closed;
  auto file = OpenRootRead(closed, "file.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().system_code(), kClosed);
}

}  // namespace
}  // namespace kesto::secure
