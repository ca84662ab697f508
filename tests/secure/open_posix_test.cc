// The confined and the plain open's cases that only POSIX can set up: a link on the way, a
// FIFO, /proc's magic links, and the openat2 call beside the walk. The cases of every
// platform, with POSIX's expectations, are in open_test.cc.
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

#include "open_root.h"
#include "read_all.h"
#include "secure/files.h"
#include "secure/internal/posix/open.h"
#include "support/temp_dir.h"

namespace kesto::secure {
namespace {

using kesto::testing::TempDir;

using open_root::KernelHasOpenat2;
using open_root::Opener;
using open_root::Openers;
using open_root::OpenRootReadTest;
using open_root::Symlink;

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
