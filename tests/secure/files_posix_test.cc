// The private state files' cases that need POSIX: permission bits, symbolic links, FIFOs,
// errno values that Windows has no counterpart of, and a writer killed part-way with fork.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/file_system.h"
#include "secure/files.h"
#include "support/temp_dir.h"
#include "temporaries.h"

namespace kesto::secure {
namespace {

using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint32_t>(st.st_mode & 07777);
}

TEST(ReadJSONTest, DecodesAFileAndReportsErrorsAsReturned) {
  TempDir dir;
  model::Rule rule;
  ASSERT_TRUE(ReadJSON(dir.WriteFile("rule.json", R"({"id":"r","name":"n","hex":"00"})"), rule).ok());
  EXPECT_EQ(rule.hex, "00");

  Error missing = ReadJSON(dir.Join("missing.json"), rule);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.IsNotFound());

  model::Rule other;
  Error malformed = ReadJSON(dir.WriteFile("bad.json", R"({"id":)"), other);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.text(), json::Decode(R"({"id":)", other).text());

  // A state file is never read through a link, not even one to a good file; a file that
  // the user names is, as any path a user gives.
  std::string link = dir.Join("link.json");
  ASSERT_EQ(::symlink(dir.Join("rule.json").c_str(), link.c_str()), 0);
  model::Rule through;
  const Error refused = ReadJSON(link, through);
  EXPECT_TRUE(refused.Is(ErrorKind::kLinkRefused)) << refused.text();
  EXPECT_TRUE(through.id.empty());
  ASSERT_TRUE(ReadNamedJSON(link, through).ok());
  EXPECT_EQ(through.id, "r");
}

TEST(ReadJSONTest, NeverWaitsOnAFifo) {
  TempDir dir;
  std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  model::Rule rule;
  EXPECT_FALSE(ReadJSON(fifo, rule).ok());  // no writer: empty, not JSON
}

TEST(WriteJSONTest, IndentedWithOneFinalLineBreakAndPrivate) {
  TempDir dir;
  model::Definitions definitions;
  definitions.sequence = 3;
  definitions.rules = {model::Rule{"r1", "<a&b>", "", "00ff"}};
  std::string path = dir.Join("definitions.json");
  ASSERT_TRUE(WriteJSON(path, definitions).ok());
  std::string content = ReadFile(path);
  EXPECT_EQ(content,
            "{\n"
            "  \"sequence\": 3,\n"
            "  \"created_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"expires_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"id\": \"r1\",\n"
            "      \"name\": \"\\u003ca\\u0026b\\u003e\",\n"
            "      \"hex\": \"00ff\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  model::Definitions back;
  ASSERT_TRUE(ReadJSON(path, back).ok());
  EXPECT_EQ(back.rules.at(0).name, "<a&b>");
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

TEST(WriteJSONTest, CreatesMissingDirectoriesPrivately) {
  TempDir dir;
  std::string path = dir.Join("state/nested/deeper/config.json");
  ASSERT_TRUE(WriteJSON(path, model::Rule{"id", "name", "", ""}).ok());
  for (const char* name : {"state", "state/nested", "state/nested/deeper"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModeOf(dir.Join(name)), 0700u);
  }
  model::Rule back;
  ASSERT_TRUE(ReadJSON(path, back).ok());
  EXPECT_EQ(back.id, "id");
}

TEST(AtomicWriteTest, ReplacesWithTheGivenModeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.WriteFile("ready", "old content");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  for (uint32_t mode : {0644u, 0600u, 0400u}) {
    SCOPED_TRACE(mode);
    std::string data = "content for mode " + std::to_string(mode);
    ASSERT_TRUE(AtomicWrite(path, data, mode).ok());
    EXPECT_EQ(ReadFile(path), data);
    EXPECT_EQ(ModeOf(path), mode);  // exact: the umask plays no part
  }
  ASSERT_TRUE(AtomicWrite(path, "", 0600).ok());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  std::string binary("\0\x01\xff\n", 4);
  ASSERT_TRUE(AtomicWrite(path, binary, 0600).ok());
  EXPECT_EQ(ReadFile(path), binary);
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

TEST(AtomicWriteTest, StepsInOrderThroughATemporaryBesideTheTarget) {
  TempDir dir;
  std::string path = dir.Join("sub/state.json");
  platform::FaultFileSystem fs;
  ASSERT_TRUE(AtomicWrite(path, "new", 0640, fs).ok());
  EXPECT_EQ(fs.calls(),
            (std::vector<Op>{Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite,
                             Op::kSync, Op::kClose, Op::kRename, Op::kSyncDirectory, Op::kRemove}));
  EXPECT_EQ(fs.removed(), fs.created());  // attempted on every way out; nothing is left to remove
  ASSERT_EQ(fs.created().size(), 1u);
  std::filesystem::path temporary(fs.created()[0]);
  EXPECT_EQ(temporary.parent_path(), std::filesystem::path(path).parent_path());
  EXPECT_TRUE(IsTemporaryName(temporary.filename().string())) << temporary;
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(AtomicWriteTest, ATakenTemporaryNameIsNeverReused) {
  TempDir dir;
  std::string path = dir.Join("state.json");
  platform::FaultFileSystem fs;
  fs.Fail(Op::kCreateExclusive, EEXIST, 1);
  ASSERT_TRUE(AtomicWrite(path, "new", 0600, fs).ok());
  ASSERT_EQ(fs.created().size(), 2u);
  EXPECT_NE(fs.created()[0], fs.created()[1]);
  EXPECT_EQ(ReadFile(path), "new");

  // Temporary names vary from one write to the next.
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    platform::FaultFileSystem each;
    ASSERT_TRUE(AtomicWrite(path, "x", 0600, each).ok());
    names.insert(each.created().at(0));
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST(AtomicWriteTest, AFailingStepKeepsTheOldContentAndRemovesTheTemporary) {
  struct Case {
    Op op;
    int code;
    std::vector<Op> calls;  // what was called, up to the removal of the temporary
  };
  const std::vector<Case> cases = {
      {Op::kSetMode,
       EPERM,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kClose, Op::kRemove}},
      {Op::kWrite,
       ENOSPC,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kClose, Op::kRemove}},
      {Op::kSync,
       EIO,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kSync, Op::kClose,
        Op::kRemove}},
      {Op::kClose,
       EDQUOT,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kSync, Op::kClose,
        Op::kRemove}},
      {Op::kRename,
       EXDEV,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kSync, Op::kClose,
        Op::kRename, Op::kRemove}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::FaultFileSystem::Name(c.op));
    TempDir dir;
    std::string path = dir.WriteFile("state.json", "old");
    platform::FaultFileSystem fs;
    fs.Fail(c.op, c.code);
    Error err = AtomicWrite(path, "new", 0600, fs);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.system_code(), c.code);  // the step's own error, unchanged
    EXPECT_EQ(fs.calls(), c.calls);
    EXPECT_EQ(fs.removed(), fs.created());
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
}

TEST(AtomicWriteTest, RealFailuresWithoutPermissionBits) {
  TempDir dir;
  std::string file = dir.WriteFile("plain", "plain");
  std::filesystem::create_directories(dir.Join("occupied/entry"));
  struct Case {
    std::string name;
    std::string path;
    int code;
  };
  const std::vector<Case> cases = {
      {"parent is a regular file", file + "/state.json", ENOTDIR},
      {"ancestor is a regular file", file + "/sub/state.json", ENOTDIR},
      {"target is a directory", dir.Join("occupied"), EISDIR},
      {"zero byte in the path", dir.Join(std::string("a\0b", 3)), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = AtomicWrite(c.path, "new", 0600);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.system_code(), c.code) << err.text();
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
  EXPECT_EQ(ReadFile(file), "plain");
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("occupied/entry")));
}

// A process that dies after writing and before renaming: the target keeps its old content
// and the only trace is the temporary file beside it.
TEST(AtomicWriteTest, AProcessKilledBeforeTheRenameLeavesTheOldContent) {
  TempDir dir;
  std::string path = dir.WriteFile("state.json", "old");
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    platform::FaultFileSystem fs;
    fs.Before(Op::kRename, [] { ::kill(::getpid(), SIGKILL); });
    (void)AtomicWrite(path, "new", 0600, fs);
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(ReadFile(path), "old");
  std::vector<std::string> left = Temporaries(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(IsTemporaryName(left[0])) << left[0];
  EXPECT_EQ(ReadFile(dir.path() / left[0]), "new");  // written and flushed, just not renamed

  // The next write is not disturbed by the leftover.
  ASSERT_TRUE(AtomicWrite(path, "newer", 0600).ok());
  EXPECT_EQ(ReadFile(path), "newer");
}

// The name appears only at Commit, with the whole content, and no other name stands for
// the file before or after.
TEST(NewFileTest, TakesItsNameOnlyWhenCommitted) {
  TempDir dir;
  const std::string path = dir.Join("out.bin");
  auto file = NewFile::Create(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  ASSERT_TRUE(file->Write("first ").ok());
  ASSERT_TRUE(file->Write("second").ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Written without a name at all: a process killed now leaves nothing behind.
  EXPECT_TRUE(Temporaries(dir.path()).empty()) << "the file being written has a name";
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(ReadFile(path), "first second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

TEST(NewFileTest, ATakenNameIsNeverReplaced) {
  TempDir dir;
  const std::string existing = dir.WriteFile("existing", "keep me");
  const std::string link = dir.Join("link");
  std::filesystem::create_symlink(dir.Join("nowhere"), link);
  for (const std::string& path : {existing, link}) {
    SCOPED_TRACE(path);
    auto file = NewFile::Create(path);
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(file.error().Is(ErrorKind::kAlreadyExists)) << file.error().text();
    EXPECT_EQ(file.error().text(), "open " + path + ": file exists");
  }
  EXPECT_EQ(ReadFile(existing), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("nowhere")));

  // Taken while the file was being written: the newcomer stays, the temporary goes.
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

  auto missing = NewFile::Create(dir.Join("no/such/dir"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir.Join("no/such/dir") + ": no such file or directory");
}

}  // namespace
}  // namespace kesto::secure
