// The private state files on Windows (under Wine in CI), against the real calls of
// platform/windows: the counterparts of the POSIX-only cases. The read-only attribute
// stands where POSIX has modes, share modes where another program holds a file open, and
// Windows' own codes where a failure is injected.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/file_system.h"
#include "secure/files.h"
#include "support/temp_dir.h"
#include "support/windows/links.h"
#include "temporaries.h"

namespace kesto::secure {
namespace {

using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;

bool ReadOnly(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(std::filesystem::path(path).wstring().c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// A handle of another program on path with the given access and share modes, closed when
// it goes out of scope.
class OtherHandle {
 public:
  OtherHandle(const std::string& path, DWORD access, DWORD share)
      : handle_(CreateFileW(std::filesystem::path(path).wstring().c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherHandle() {
    if (valid()) CloseHandle(handle_);
  }
  OtherHandle(const OtherHandle&) = delete;
  OtherHandle& operator=(const OtherHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST(WindowsReadJSONTest, DecodesAFileAndReportsErrorsAsReturned) {
  TempDir dir;
  model::Rule rule;
  const std::string path = dir.WriteFile("rule.json", R"({"id":"r","name":"n","hex":"00"})");
  ASSERT_TRUE(ReadJSON(path, rule).ok());
  EXPECT_EQ(rule.hex, "00");

  Error missing = ReadJSON(dir.Join("missing.json"), rule);
  EXPECT_TRUE(missing.IsNotFound()) << missing.text();
  Error missing_directory = ReadJSON(dir.Join("no\\such\\rule.json"), rule);
  EXPECT_TRUE(missing_directory.IsNotFound()) << missing_directory.text();

  model::Rule other;
  Error malformed = ReadJSON(dir.WriteFile("bad.json", R"({"id":)"), other);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.text(), json::Decode(R"({"id":)", other).text());

  // A writer that shares reading and writing does not stand in the way of a reader.
  OtherHandle writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(writer.valid()) << GetLastError();
  model::Rule shared;
  ASSERT_TRUE(ReadJSON(path, shared).ok());
  EXPECT_EQ(shared.id, "r");

  std::filesystem::create_directory(dir.Join("folder.json"));
  EXPECT_FALSE(ReadJSON(dir.Join("folder.json"), other).ok());
}

// Only the owner-write bit of the mode has a meaning on Windows: without it the file is
// read-only. A read-only file is replaced all the same, as a file of mode 0400 is on POSIX.
TEST(WindowsAtomicWriteTest, ReplacesAReadOnlyFileAndFollowsTheMode) {
  TempDir dir;
  const std::string path = dir.WriteFile("ready", "old content");
  for (uint32_t mode : {0644u, 0400u, 0400u, 0600u, 0444u, 0600u}) {
    SCOPED_TRACE(mode);
    const std::string data = "content for mode " + std::to_string(mode);
    Error err = AtomicWrite(path, data, mode);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(ReadFile(path), data);
    EXPECT_EQ(ReadOnly(path), (mode & 0200) == 0);
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
}

// The temporary lies beside the target in its own directory, whichever separator names it.
TEST(WindowsAtomicWriteTest, TheTemporaryIsBesideTheTargetWhateverTheSeparator) {
  TempDir dir;
  const std::vector<std::string> paths = {dir.path().string() + "\\sub\\state.json",
                                          dir.path().string() + "/other/state.json",
                                          dir.path().string() + "\\mixed/deeper\\state.json"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    platform::FaultFileSystem fs;
    Error err = AtomicWrite(path, "new", 0600, fs);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(fs.created().size(), 1u);
    const std::filesystem::path temporary(fs.created()[0]);
    EXPECT_EQ(temporary.parent_path(), std::filesystem::path(path).parent_path());
    EXPECT_TRUE(IsTemporaryName(temporary.filename().string())) << temporary;
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_FALSE(ReadOnly(path));
  }
}

TEST(WindowsAtomicWriteTest, ATakenTemporaryNameIsNeverReused) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  platform::FaultFileSystem fs;
  fs.Fail(Op::kCreateExclusive, ERROR_FILE_EXISTS, 1);
  ASSERT_TRUE(AtomicWrite(path, "new", 0600, fs).ok());
  ASSERT_EQ(fs.created().size(), 2u);
  EXPECT_NE(fs.created()[0], fs.created()[1]);
  EXPECT_EQ(ReadFile(path), "new");
}

// A temporary that was made read-only before a later step failed is removed all the same,
// and the old content stays.
TEST(WindowsAtomicWriteTest, AFailingStepAfterAReadOnlyModeLeavesNoTemporary) {
  struct Case {
    Op op;
    int code;
  };
  const std::vector<Case> cases = {{Op::kWrite, ERROR_DISK_FULL},
                                   {Op::kSync, ERROR_IO_DEVICE},
                                   {Op::kClose, ERROR_HANDLE_DISK_FULL},
                                   {Op::kRename, ERROR_NOT_SAME_DEVICE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::FaultFileSystem::Name(c.op));
    TempDir dir;
    const std::string path = dir.WriteFile("state.json", "old");
    platform::FaultFileSystem fs;
    fs.Fail(c.op, c.code);
    Error err = AtomicWrite(path, "new", 0400, fs);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.system_code(), c.code) << err.text();
    EXPECT_EQ(fs.removed(), fs.created());
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
}

// Real failures, with nothing but the file system's own rules: a file where a directory is
// needed, a directory where the file is to go, a name no call can express, and a target
// that another program holds open without letting it be deleted.
TEST(WindowsAtomicWriteTest, RealFailuresWithoutPermissionBits) {
  TempDir dir;
  const std::string file = dir.WriteFile("plain", "plain");
  const std::string held = dir.WriteFile("held.json", "held");
  std::filesystem::create_directories(dir.Join("occupied/entry"));
  OtherHandle holder(held, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(holder.valid()) << GetLastError();
  struct Case {
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"parent is a regular file", file + "\\state.json"},
      {"ancestor is a regular file", file + "\\sub\\state.json"},
      {"target is a directory", dir.Join("occupied")},
      {"zero byte in the path", dir.Join(std::string("a\0b", 3))},
      {"target open without delete sharing", held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = AtomicWrite(c.path, "new", 0600);
    EXPECT_FALSE(err.ok());
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
  EXPECT_EQ(ReadFile(file), "plain");
  EXPECT_EQ(ReadFile(held), "held");
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("occupied/entry")));
}

TEST(WindowsNewFileTest, TakesItsNameOnlyWhenCommitted) {
  TempDir dir;
  const std::string path = dir.Join("out.bin");
  auto file = NewFile::Create(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  ASSERT_TRUE(file->Write("first ").ok());
  ASSERT_TRUE(file->Write("second").ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Temporaries(dir.path()).size(), 1u);
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(ReadFile(path), "first second");
  EXPECT_FALSE(ReadOnly(path));
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// Whatever holds the name (a file, a directory, a junction) stays as it was, also when it
// appears only while the new file is being written.
TEST(WindowsNewFileTest, ATakenNameIsNeverReplaced) {
  TempDir dir;
  const std::string existing = dir.WriteFile("existing", "keep me");
  std::filesystem::create_directory(dir.Join("folder"));
  std::vector<std::string> taken = {existing, dir.Join("folder")};
  if (kesto::testing::MakeJunction(dir.path().wstring() + L"\\junction", dir.path().wstring() + L"\\folder")) {
    taken.push_back(dir.Join("junction"));
  }
  for (const std::string& path : taken) {
    SCOPED_TRACE(path);
    auto file = NewFile::Create(path);
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(file.error().Is(ErrorKind::kAlreadyExists)) << file.error().text();
  }
  EXPECT_EQ(ReadFile(existing), "keep me");

  const std::string late = dir.Join("late");
  {
    auto file = NewFile::Create(late);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write("mine").ok());
    dir.WriteFile("late", "theirs");
    EXPECT_TRUE(file->Commit().Is(ErrorKind::kAlreadyExists));
  }
  EXPECT_EQ(ReadFile(late), "theirs");
  EXPECT_TRUE(Temporaries(dir.path()).empty());

  auto missing = NewFile::Create(dir.Join("no\\such\\dir"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text();
  EXPECT_TRUE(missing.error().text().starts_with("open " + dir.Join("no\\such\\dir") + ": "))
      << missing.error().text();
}

}  // namespace
}  // namespace kesto::secure
