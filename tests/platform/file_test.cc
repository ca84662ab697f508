/*
 * Tests the File handle, which owns one descriptor together with its path, and the functions that
 * open or describe paths. The handle tests open descriptors directly through OpenOrDie, then read,
 * write, move and close them, checking ownership by asking the kernel whether a descriptor number
 * is still open. The remaining tests cover StatNoFollow, OpenDirectory and OpenForRead, including
 * links, missing paths, wrong file types and a pipe with no writer.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "support/temp_dir.h"

namespace kesto::platform {
namespace {

using kesto::testing::ReadFile;
using kesto::testing::TempDir;

// Tests the number and not the file behind it, so the answer is useful only while nothing else
// could have reopened the same number.
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A failed open is recorded as a test failure, but the caller carries on with a File that holds
// -1. The mode 0600 matters only when the flags include O_CREAT.
File OpenOrDie(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path;
  return File(fd, path);
}

TEST(FileTest, ReadsWritesSyncsAndCloses) {
  TempDir dir;
  std::string path = dir.Join("data");
  // O_EXCL makes sure that the bytes read back later come from this handle and not from an older
  // file.
  File out = OpenOrDie(path, O_WRONLY | O_CREAT | O_EXCL);
  EXPECT_EQ(out.name(), path);
  ASSERT_TRUE(out.WriteAll("hello, world").ok());
  ASSERT_TRUE(out.Sync().ok());
  ASSERT_TRUE(out.Close().ok());
  EXPECT_FALSE(out.valid());
  EXPECT_EQ(ReadFile(path), "hello, world");

  File in = OpenOrDie(path, O_RDONLY);
  // The buffer is smaller than the file, so the file position must advance: 5 bytes give "hello",
  // and the next read starts at the comma.
  char buffer[5];
  auto n = in.Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "hello");
  char rest[64];
  // Only 7 bytes remain for a buffer of 64. Reaching the end early is a success with a short
  // count, not an error.
  auto full = in.ReadFull(rest, sizeof rest);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(std::string(rest, *full), ", world");
  // At the end of the file Read succeeds with a count of 0, which is how a caller tells the end
  // from a failure.
  auto end = in.Read(rest, sizeof rest);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST(FileTest, ReadFullStopsAtTheRequestedSize) {
  TempDir dir;
  std::string path = dir.WriteFile("data", "0123456789");
  File in = OpenOrDie(path, O_RDONLY);
  // The buffer is smaller than the 10 bytes available, so ReadFull must stop at 4 and not run past
  // it.
  char buffer[4];
  auto n = in.ReadFull(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "0123");
}

TEST(FileTest, ErrorsNameTheOperationAndThePath) {
  TempDir dir;
  std::string path = dir.WriteFile("data", "x");
  // Writing through a read-only descriptor yields EBADF, a simple way to get a genuine system
  // error with known text.
  File in = OpenOrDie(path, O_RDONLY);
  Error err = in.WriteAll("y");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.system_code(), EBADF);
  EXPECT_EQ(err.text(), "write " + path + ": bad file descriptor");
}

TEST(FileTest, DestructorAndMoveCloseExactlyOnce) {
  TempDir dir;
  std::string path = dir.WriteFile("data", "x");
  int fd = -1;
  {
    // The descriptor passes from a to b to c without being closed. At the closing brace all three
    // are destroyed, and just c still owns it, so the check after the block sees it closed.
    File a = OpenOrDie(path, O_RDONLY);
    fd = a.native();
    File b(std::move(a));
    // The handle that was moved from must give up the number, or its destructor would close a
    // descriptor that b now owns.
    EXPECT_FALSE(a.valid());  // NOLINT: the moved-from state is specified
    EXPECT_EQ(b.native(), fd);
    EXPECT_EQ(b.name(), path);
    File c;
    c = std::move(b);
    EXPECT_EQ(c.native(), fd);
    EXPECT_TRUE(IsOpenDescriptor(fd));
  }
  EXPECT_FALSE(IsOpenDescriptor(fd));

  // Assignment over an open file closes the old descriptor.
  File first = OpenOrDie(path, O_RDONLY);
  // Both numbers are noted before the move, since afterwards first reports the number that
  // belonged to second.
  int first_fd = first.native();
  File second = OpenOrDie(path, O_RDONLY);
  int second_fd = second.native();
  first = std::move(second);
  // No file is opened between the assignment and this check, so the old number cannot be in use
  // again.
  EXPECT_FALSE(IsOpenDescriptor(first_fd));
  EXPECT_EQ(first.native(), second_fd);
}

TEST(FileTest, CloseTwiceReportsTheSecond) {
  TempDir dir;
  File in = OpenOrDie(dir.WriteFile("data", "x"), O_RDONLY);
  ASSERT_TRUE(in.Close().ok());
  // The second Close must report EBADF and not succeed quietly. Stat and Read on the closed handle
  // fail as well.
  Error again = in.Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.system_code(), EBADF);
  EXPECT_FALSE(in.Stat().ok());
  char c;
  EXPECT_FALSE(in.Read(&c, 1).ok());
}

TEST(FileTest, StatDescribesTheOpenFile) {
  TempDir dir;
  std::string path = dir.WriteFile("data", "12345");
  // Sets the mode explicitly, so the expected 0640 does not depend on the umask or on how the file
  // was created.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  File in = OpenOrDie(path, O_RDONLY);
  auto info = in.Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->regular);
  EXPECT_FALSE(info->directory);
  EXPECT_FALSE(info->symlink);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->mode, 0640u);
  struct stat st {};
  // The plain stat gives independent values to compare with. The file is not written in between,
  // so the modification time must match to the nanosecond.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(info->inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(info->modified.unix_seconds(), st.st_mtim.tv_sec);
  EXPECT_EQ(info->modified.nanos(), st.st_mtim.tv_nsec);

  auto by_path = StatNoFollow(path);
  ASSERT_TRUE(by_path.ok());
  EXPECT_TRUE(info->SameFile(*by_path));
  // The same 5 bytes in a second file: equal size and content must not make two files the same
  // one.
  auto other = StatNoFollow(dir.WriteFile("other", "12345"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(info->SameFile(*other));
}

TEST(StatNoFollowTest, DescribesALinkItself) {
  TempDir dir;
  std::string target = dir.WriteFile("target", "content");
  std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto info = StatNoFollow(link);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->symlink);
  EXPECT_FALSE(info->regular);
  // A link has its own inode, so it is not the same file as its target even though opening it
  // would reach that target.
  EXPECT_FALSE(info->SameFile(*StatNoFollow(target)));

  auto directory = StatNoFollow(dir.path().string());
  ASSERT_TRUE(directory.ok());
  EXPECT_TRUE(directory->directory);
}

TEST(StatNoFollowTest, MissingAndInvalidPaths) {
  TempDir dir;
  auto missing = StatNoFollow(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().text(), "lstat " + dir.Join("missing") + ": no such file or directory");

  // The length 3 keeps the zero byte. The whole path must be refused with EINVAL, not looked up as
  // "a".
  auto zero = StatNoFollow(dir.Join(std::string("a\0b", 3)));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().system_code(), EINVAL);
}

TEST(OpenDirectoryTest, OpensDirectoriesOnly) {
  TempDir dir;
  auto opened = OpenDirectory(dir.path().string());
  ASSERT_TRUE(opened.ok());
  auto info = opened->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->directory);
  EXPECT_EQ(opened->name(), dir.path().string());

  // A regular file that exists must fail at opening, so the caller never gets a handle to it.
  auto file = OpenDirectory(dir.WriteFile("file", "x"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().system_code(), ENOTDIR);

  auto missing = OpenDirectory(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(OpenForReadTest, FollowsLinksAndNeverWaitsForAFifoWriter) {
  TempDir dir;
  std::string target = dir.WriteFile("target", "content");
  std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto opened = OpenForRead(link);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // The buffer is larger than the 7 bytes of content, so reading through the link ends at the end
  // of the target.
  char buffer[16];
  auto n = opened->ReadFull(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "content");

  // No process opens the other end, so a blocking open would show up as a test that hangs, not as
  // a failed check.
  std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = OpenForRead(fifo);  // would wait for a writer without O_NONBLOCK
  ASSERT_TRUE(pipe.ok()) << pipe.error().text();

  auto missing = OpenForRead(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().text(), "open " + dir.Join("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace kesto::platform
