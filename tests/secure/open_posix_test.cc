// The confined and the plain open's cases that need POSIX: descriptor flags, symbolic
// links, FIFOs, /proc's magic links, errno values, and the openat2 call beside the walk.
#include "secure/internal/posix/open.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "read_all.h"
#include "secure/files.h"
#include "support/temp_dir.h"

namespace kesto::secure {
namespace {

using kesto::testing::TempDir;

void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(OpenReadTest, OpensARegularFile) {
  TempDir dir;
  std::string path = dir.WriteFile("sample.bin", "sample");
  auto file = OpenRead(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(file->name(), path);
  EXPECT_EQ(ReadAll(*file), "sample");
  // The descriptor is not inherited by child processes.
  EXPECT_TRUE(::fcntl(file->native(), F_GETFD) & FD_CLOEXEC);
}

TEST(OpenReadTest, RefusesWhatIsNotAPlainFileToRead) {
  TempDir dir;
  std::string secret = dir.WriteFile("secret", "must not be read");
  Symlink(secret, dir.Join("link"));
  Symlink(dir.Join("nowhere"), dir.Join("dangling"));
  Symlink(dir.path().string(), dir.Join("dirlink"));
  std::filesystem::create_directory(dir.Join("folder"));
  struct Case {
    std::string name;
    std::string path;
    int code;
  };
  const std::vector<Case> cases = {
      {"link to a file", dir.Join("link"), ELOOP},
      {"dangling link", dir.Join("dangling"), ELOOP},
      {"link to a directory", dir.Join("dirlink"), ELOOP},
      {"directory", dir.Join("folder"), EISDIR},
      {"missing", dir.Join("missing"), ENOENT},
      {"through a file", secret + "/x", ENOTDIR},
      {"zero byte", dir.Join(std::string("secret\0x", 8)), EINVAL},
      {"empty", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = OpenRead(c.path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().system_code(), c.code) << file.error().text();
  }
  // Errors are the system's, recognisable as not-found without unwrapping.
  auto missing = OpenRead(dir.Join("missing"));
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().text(), "open " + dir.Join("missing") + ": no such file or directory");
}

TEST(OpenReadTest, OnlyTheLastComponentIsNotFollowed) {
  TempDir dir;
  dir.WriteFile("real/file", "content");
  Symlink(dir.Join("real"), dir.Join("alias"));
  auto file = OpenRead(dir.Join("alias/file"));
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(ReadAll(*file), "content");
}

TEST(OpenReadTest, AFifoNeverHangs) {
  TempDir dir;
  std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer: the open returns at once and a read sees the end.
  {
    auto file = OpenRead(fifo);
    ASSERT_TRUE(file.ok()) << file.error().text();
    char c;
    auto n = file->Read(&c, 1);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    auto info = file->Stat();
    ASSERT_TRUE(info.ok());
    EXPECT_FALSE(info->regular);
  }
  // With a writer that sends nothing: a read fails at once instead of waiting.
  {
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    platform::File keep(writer, fifo);
    auto file = OpenRead(fifo);
    ASSERT_TRUE(file.ok()) << file.error().text();
    char c;
    auto n = file->Read(&c, 1);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().system_code(), EAGAIN);
  }
}

// One way of opening beneath a root, as the tests below exercise it.
struct Opener {
  const char* name;
  std::function<Result<platform::File>(const platform::File&, const std::string&)> open;
  bool strict;  // refuses every ".." and every link, also those that stay inside
};

bool KernelHasOpenat2() {
  TempDir dir;
  auto root = platform::OpenDirectory(dir.path().string());
  if (!root.ok()) return false;
  auto probe = posix::OpenBeneath(*root, "missing");
  return probe.ok() || probe.error().system_code() != ENOSYS;
}

std::vector<Opener> Openers() {
  std::vector<Opener> openers;
  const bool openat2 = KernelHasOpenat2();
  openers.push_back({"OpenRootRead", OpenRootRead, !openat2});
  if (openat2) openers.push_back({"openat2", posix::OpenBeneath, false});
  openers.push_back({"walk", posix::OpenBeneathByWalk, true});
  return openers;
}

class OpenRootReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_path_ = dir_.Join("root");
    dir_.WriteFile("outside.txt", "outside");
    dir_.WriteFile("root/file.txt", "inside");
    dir_.WriteFile("root/sub/inner.txt", "inner");
    std::filesystem::create_directories(dir_.Join("root/sub/deeper"));
    Symlink("file.txt", dir_.Join("root/link_in"));
    Symlink("../outside.txt", dir_.Join("root/link_out"));
    Symlink(dir_.Join("outside.txt"), dir_.Join("root/link_abs"));
    Symlink("../..", dir_.Join("root/sub/dir_out"));
    Symlink("deeper", dir_.Join("root/sub/dir_in"));
    ASSERT_EQ(::mkfifo(dir_.Join("root/fifo").c_str(), 0600), 0);
    auto root = platform::OpenDirectory(root_path_);
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
  }

  TempDir dir_;
  std::string root_path_;
  platform::File root_;
};

TEST_F(OpenRootReadTest, ResolvesOnlyBeneathTheRoot) {
  struct Case {
    std::string path;
    std::optional<std::string> content;  // nothing: the open fails
    bool strict_fails = false;           // fails only with the strict walk
  };
  const std::vector<Case> cases = {
      {"file.txt", "inside"},
      {"sub/inner.txt", "inner"},
      {"./sub//inner.txt", "inner"},
      {"sub/../file.txt", "inside", true},
      {"link_in", std::nullopt},  // a final link is never followed, even one that stays inside
      {"sub/dir_in", std::nullopt},
      {"sub/dir_in/../inner.txt", "inner", true},
      {"fifo", ""},  // opens at once; no writer, so empty
      {"../outside.txt", std::nullopt},
      {"sub/../../outside.txt", std::nullopt},
      {"..", std::nullopt},
      {"..\\outside.txt", std::nullopt},  // one odd name on POSIX, and it does not exist
      {"link_out", std::nullopt},
      {"link_abs", std::nullopt},
      {"sub/dir_out/outside.txt", std::nullopt},
      {"sub/dir_out/root/file.txt", std::nullopt},
      {dir_.Join("outside.txt"), std::nullopt},
      {root_path_ + "/file.txt", std::nullopt},  // absolute, even when it names a file inside
      {"missing.txt", std::nullopt},
      {"file.txt/x", std::nullopt},
      {"", std::nullopt},
      {std::string("file.txt\0x", 10), std::nullopt},
  };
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
    EXPECT_EQ(escape.error().system_code(), EXDEV) << escape.error().text();
    auto absolute = opener.open(root_, "/etc/hostname");
    ASSERT_FALSE(absolute.ok());
    EXPECT_EQ(absolute.error().system_code(), EXDEV) << absolute.error().text();
  }
}

TEST_F(OpenRootReadTest, ADirectoryOpensForItsMetadata) {
  for (const Opener& opener : Openers()) {
    SCOPED_TRACE(opener.name);
    for (const char* path : {"sub", "sub/", ".", "sub/deeper/"}) {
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

// A magic link (/proc/self/fd/N) below the root still leads outside it and is refused.
TEST_F(OpenRootReadTest, MagicLinksAreRefused) {
  auto proc = platform::OpenDirectory("/proc/self");
  if (!proc.ok()) {
    GTEST_SKIP() << "no /proc";
  }
  int outside = ::open(dir_.Join("outside.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(outside, 0);
  platform::File keep(outside, "outside");
  std::string magic = "fd/" + std::to_string(outside);
  for (const Opener& opener : Openers()) {
    SCOPED_TRACE(opener.name);
    auto file = opener.open(*proc, magic);
    EXPECT_FALSE(file.ok()) << "opened " << magic;
  }
}

TEST_F(OpenRootReadTest, AClosedRootIsRefused) {
  platform::File closed;
  auto file = OpenRootRead(closed, "file.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().system_code(), EBADF);
}

TEST_F(OpenRootReadTest, TheKernelCallIsUsedWhereItExists) {
  if (!KernelHasOpenat2()) {
    GTEST_SKIP() << "openat2 is not available; the walk serves";
  }
  // Only the kernel call follows a link on the way and a ".." that stay inside.
  auto file = OpenRootRead(root_, "sub/dir_in/../inner.txt");
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(ReadAll(*file), "inner");
}

}  // namespace
}  // namespace kesto::secure
