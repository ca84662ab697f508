/*
 * Checks the POSIX behaviour of the file system layer on real files in a temporary directory. The
 * first group calls SystemFileSystem and then looks at the disk by other means, such as lstat or
 * std::filesystem, so a wrong result cannot confirm itself. The second group uses FaultFileSystem,
 * which passes calls on to real files but can fail a chosen call, run a hook before it and list
 * the calls made. Error kinds, system codes and message texts are compared because callers can
 * depend on them.
 */
#include "platform/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kesto::platform {
namespace {

using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = FaultFileSystem::Op;

// Uses lstat so that a link would be reported itself and not what it points to. The mask 07777
// drops the file type bits and keeps the permissions with setuid, setgid and sticky. A failed
// lstat fails the test and yields 0 from the zeroed struct.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint32_t>(st.st_mode & 07777);
}

TEST(FileSystemTest, CreateDirectoriesMakesEveryMissingParent) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(fs.CreateDirectories(deep, 0700).ok());
  for (const char* name : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(name);
    // The mode holds for the parents too, not just for the last directory.
    EXPECT_EQ(ModeOf(dir.Join(name)), 0700u);
  }
  // Existing directories, also spelled with extra separators, are fine.
  EXPECT_TRUE(fs.CreateDirectories(deep, 0700).ok());
  EXPECT_TRUE(fs.CreateDirectories(dir.Join("a//b/"), 0700).ok());
  // Here d and e are still missing, so the doubled and trailing separators are met while creating,
  // not just while finding what exists.
  EXPECT_TRUE(fs.CreateDirectories(dir.Join("a/d//e/"), 0700).ok());
  EXPECT_EQ(ModeOf(dir.Join("a/d/e")), 0700u);
}

TEST(FileSystemTest, CreateDirectoriesThroughARegularFileFails) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  std::string file = dir.WriteFile("file", "x");
  struct Case {
    std::string path;
    int code;
  };
  // The file itself as the target gives ENOTDIR as well, not EEXIST: something that exists counts
  // as success if it is a directory.
  for (const Case& c :
       {Case{file, ENOTDIR}, Case{file + "/sub", ENOTDIR}, Case{file + "/sub/deeper", ENOTDIR}}) {
    SCOPED_TRACE(c.path);
    Error err = fs.CreateDirectories(c.path, 0700);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.system_code(), c.code);
  }
}

TEST(FileSystemTest, CreateExclusiveNeverReusesANameOrFollowsALink) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  std::string path = dir.Join("new");
  auto created = fs.CreateExclusive(path);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // The file starts out readable by its owner alone; wider access takes a later SetMode.
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(fs.Write(*created, "abc").ok());
  ASSERT_TRUE(fs.Sync(*created).ok());
  ASSERT_TRUE(fs.Close(*created).ok());
  EXPECT_EQ(ReadFile(path), "abc");

  auto again = fs.CreateExclusive(path);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrorKind::kAlreadyExists));

  // A dangling link is a taken name: nothing is created where it points.
  std::string link = dir.Join("link");
  // The target "pointed" does not exist, so a create that followed the link would succeed and make
  // a file there. The last check of this test looks for that file.
  ASSERT_EQ(::symlink(dir.Join("pointed").c_str(), link.c_str()), 0);
  auto through = fs.CreateExclusive(link);
  ASSERT_FALSE(through.ok());
  EXPECT_TRUE(through.error().Is(ErrorKind::kAlreadyExists));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("pointed")));
}

TEST(FileSystemTest, SetModeIsExactWhateverTheUmask) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  std::string path = dir.Join("file");
  auto created = fs.CreateExclusive(path);
  ASSERT_TRUE(created.ok());
  // 0777 is the telling value: under a common umask of 022, a mode subject to it would come out as
  // 0755. Setting 0400 first also shows that a read-only file can still be changed through its
  // open handle.
  for (uint32_t mode : {0644u, 0600u, 0400u, 0777u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(fs.SetMode(*created, mode).ok());
    EXPECT_EQ(ModeOf(path), mode);
  }
}

TEST(FileSystemTest, RenameReplacesAndRemoveDeletes) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  std::string from = dir.WriteFile("from", "new");
  std::string to = dir.WriteFile("to", "old");
  ASSERT_TRUE(fs.Rename(from, to).ok());
  EXPECT_EQ(ReadFile(to), "new");
  EXPECT_FALSE(std::filesystem::exists(from));

  // The first rename has already moved the source away, so the same call now finds nothing to
  // move.
  Error missing = fs.Rename(from, to);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.IsNotFound());

  // A directory in the way is refused; the file stays where it was.
  std::filesystem::create_directories(dir.Join("busy/inner"));
  // The target is a directory with content, which a file cannot replace. Reading the source
  // afterwards shows that the refusal lost nothing.
  Error onto_directory = fs.Rename(to, dir.Join("busy"));
  ASSERT_FALSE(onto_directory.ok());
  EXPECT_EQ(ReadFile(to), "new");

  ASSERT_TRUE(fs.Remove(to).ok());
  EXPECT_FALSE(std::filesystem::exists(to));
  Error gone = fs.Remove(to);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.IsNotFound());
}

// Whatever stands at the target stays, a dangling link included, and the source with it.
TEST(FileSystemTest, RenameNoReplaceMovesOnlyOntoAFreeName) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  const std::string from = dir.WriteFile("from", "new");
  const std::string taken = dir.WriteFile("taken", "old");
  const std::string link = dir.Join("link");
  // The link leads nowhere, so a check that follows links would take the name for free and
  // overwrite the link.
  std::filesystem::create_symlink(dir.Join("nowhere"), link);
  for (const std::string& to : {taken, link}) {
    SCOPED_TRACE(to);
    const Error err = fs.RenameNoReplace(from, to);
    EXPECT_TRUE(err.Is(ErrorKind::kAlreadyExists)) << err.text();
    EXPECT_EQ(err.text(), "rename " + from + " " + to + ": file exists");
    // Checked after each refusal, since the second pass of the loop needs the source still in
    // place.
    EXPECT_EQ(ReadFile(from), "new");
  }
  EXPECT_EQ(ReadFile(taken), "old");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("nowhere")));

  const std::string to = dir.Join("free");
  ASSERT_TRUE(fs.RenameNoReplace(from, to).ok());
  EXPECT_EQ(ReadFile(to), "new");
  EXPECT_FALSE(std::filesystem::exists(from));
  // The source is gone after the move above and the target is free, so the error has to be about
  // the source.
  EXPECT_TRUE(fs.RenameNoReplace(from, dir.Join("other")).IsNotFound());
  EXPECT_TRUE(ExistsError("open", to).Is(ErrorKind::kAlreadyExists));
}

TEST(FileSystemTest, SyncDirectory) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  // Syncing a directory is what makes a new or renamed entry in it durable on POSIX systems;
  // syncing the file covers its content.
  EXPECT_TRUE(fs.SyncDirectory(dir.path().string()).ok());
  Error missing = fs.SyncDirectory(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.IsNotFound());
}

TEST(FileSystemTest, ZeroBytesInPathsAreRefused) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
  // would be just "a".
  std::string bad = dir.Join(std::string("a\0b", 3));
  EXPECT_EQ(fs.CreateDirectories(bad, 0700).system_code(), EINVAL);
  EXPECT_EQ(fs.CreateExclusive(bad).error().system_code(), EINVAL);
  EXPECT_EQ(fs.Rename(bad, dir.Join("x")).system_code(), EINVAL);
  EXPECT_EQ(fs.Remove(bad).system_code(), EINVAL);
  // System calls stop at the first zero byte, so a path passed on unchecked would have acted on
  // "a". Nothing of that name may exist.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("a")));
}

// The name the system reports a file by: links resolved as far as the path exists, the
// rest kept, "." and ".." folded.
TEST(FileSystemTest, PhysicalPathResolvesLinksAndKeepsAMissingTail) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  // The temporary directory may itself lie behind a link, so the expected paths are built on its
  // resolved name and not on the one dir gives.
  auto base = fs.PhysicalPath(dir.path().string());
  ASSERT_TRUE(base.ok()) << base.error().text();
  ASSERT_TRUE(fs.CreateDirectories(dir.Join("real/sub"), 0700).ok());
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  struct Case {
    std::string given;
    std::string physical;
  };
  // In "link/missing/file" the link becomes real, and the two names that do not exist are appended
  // as they are. "real/./sub/../sub" folds to "real/sub".
  for (const Case& c : {
           Case{dir.Join("link"), *base + "/real"},
           Case{dir.Join("link/sub"), *base + "/real/sub"},
           Case{dir.Join("link/missing/file"), *base + "/real/missing/file"},
           Case{dir.Join("real/./sub/../sub"), *base + "/real/sub"},
           Case{dir.Join("missing"), *base + "/missing"},
       }) {
    SCOPED_TRACE(c.given);
    auto physical = fs.PhysicalPath(c.given);
    ASSERT_TRUE(physical.ok()) << physical.error().text();
    EXPECT_EQ(*physical, c.physical);
  }
  EXPECT_EQ(fs.PhysicalPath(dir.Join(std::string("a\0b", 3))).error().system_code(), EINVAL);

  FaultFileSystem faults;
  // An error other than a missing name must come back as a failure and not be taken for a missing
  // tail.
  faults.Fail(Op::kPhysicalPath, EIO);
  auto failed = faults.PhysicalPath(dir.Join("link"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "resolve " + dir.Join("link") + ": input/output error");
}

// Each entry is typed as what it is itself (a link as a link, wherever it leads), as the
// directory's records tell it; "." and ".." are not entries.
TEST(FileSystemTest, ListTypesEveryKindOfEntry) {
  TempDir dir;
  FileSystem& fs = SystemFileSystem();
  dir.WriteFile("list/regular", "x");
  ASSERT_TRUE(fs.CreateDirectories(dir.Join("list/directory"), 0700).ok());
  // Relative link targets are resolved from the directory holding the link, so these three lead to
  // "list/regular", "list/directory" and nothing.
  ASSERT_EQ(::symlink("regular", dir.Join("list/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("directory", dir.Join("list/link-to-directory").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.Join("list/dangling-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("list/fifo").c_str(), 0600), 0);
  auto listed = fs.List(dir.Join("list"));
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  std::map<std::string, EntryType> types;
  for (const DirEntry& entry : *listed) types[entry.name] = entry.type;
  const std::map<std::string, EntryType> expected = {
      {"regular", EntryType::kRegular},    {"directory", EntryType::kDirectory},
      {"link-to-file", EntryType::kLink},  {"link-to-directory", EntryType::kLink},
      {"dangling-link", EntryType::kLink}, {"fifo", EntryType::kOther},
  };
  EXPECT_EQ(types, expected);
  // The map merges entries of the same name, so the size of the list itself is compared too; an
  // entry reported twice would show here.
  EXPECT_EQ(listed->size(), expected.size());

  auto empty = fs.List(dir.Join("list/directory"));
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  // A link to a directory is listed as the directory, as any path given is followed.
  auto through = fs.List(dir.Join("list/link-to-directory"));
  ASSERT_TRUE(through.ok()) << through.error().text();
  EXPECT_TRUE(through->empty());

  struct Failure {
    std::string path;
    std::string text;
  };
  // The messages name "open", the step that fails, and a regular file is refused there as not
  // being a directory.
  for (const Failure& f : {
           Failure{dir.Join("missing"), "open " + dir.Join("missing") + ": no such file or directory"},
           Failure{dir.Join("list/regular"), "open " + dir.Join("list/regular") + ": not a directory"},
       }) {
    SCOPED_TRACE(f.path);
    auto failed = fs.List(f.path);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), f.text);
  }
  EXPECT_TRUE(fs.List(dir.Join("missing")).error().IsNotFound());
}

TEST(FaultFileSystemTest, FailsTheChosenCallOnly) {
  TempDir dir;
  FaultFileSystem fs;
  // The last argument picks the call by its count among writes: the first passes, the second fails
  // with ENOSPC, the third passes again.
  fs.Fail(Op::kWrite, ENOSPC, 2);
  auto created = fs.CreateExclusive(dir.Join("file"));
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(fs.Write(*created, "one").ok());
  Error second = fs.Write(*created, "two");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.system_code(), ENOSPC);
  EXPECT_EQ(second.text(), "write " + dir.Join("file") + ": no space left on device");
  EXPECT_TRUE(fs.Write(*created, "three").ok());
  ASSERT_TRUE(fs.Close(*created).ok());
  // The refused write left no bytes behind, not even a part, so "one" and "three" stand next to
  // each other.
  EXPECT_EQ(ReadFile(dir.Join("file")), "onethree");
  // The failed write is listed like the others, so a test can check the order of steps right up to
  // a fault.
  EXPECT_EQ(fs.calls(),
            (std::vector<Op>{Op::kCreateExclusive, Op::kWrite, Op::kWrite, Op::kWrite, Op::kClose}));
  EXPECT_EQ(fs.created(), std::vector<std::string>{dir.Join("file")});
}

TEST(FaultFileSystemTest, AFailingCloseStillReleasesTheDescriptor) {
  TempDir dir;
  FaultFileSystem fs;
  fs.Fail(Op::kClose, EIO);
  auto created = fs.CreateExclusive(dir.Join("file"));
  ASSERT_TRUE(created.ok());
  // Taken before Close, which clears the handle; the number is needed afterwards to ask the system
  // about it.
  int fd = created->native();
  Error err = fs.Close(*created);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.system_code(), EIO);
  EXPECT_FALSE(created->valid());
  // F_GETFD fails on a number that is not open, which proves the descriptor was really closed
  // although Close reported an error. Otherwise every failed close would leak one.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(FaultFileSystemTest, HooksRunBeforeTheCall) {
  TempDir dir;
  FaultFileSystem fs;
  std::string from = dir.WriteFile("from", "x");
  std::string to = dir.Join("to");
  // Starts as true so that a hook that does not run fails the check below, just as one that runs
  // after the rename would.
  bool existed_before = true;
  fs.Before(Op::kRename, [&] { existed_before = std::filesystem::exists(to); });
  ASSERT_TRUE(fs.Rename(from, to).ok());
  EXPECT_FALSE(existed_before);
  EXPECT_TRUE(std::filesystem::exists(to));
}

}  // namespace
}  // namespace kesto::platform
