// The private state files' cases that need POSIX: directory modes, symbolic links, FIFOs,
// the system's own texts, and a writer killed part-way with fork. The cases that hold on
// every platform, with each platform's expectations, are in files_test.cc.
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

// A state file is never read through a link; a file the user names is.
TEST(ReadJSONTest, AStateFileIsNeverReadThroughALink) {
  TempDir dir;
  const std::string target = dir.WriteFile("rule.json", R"({"id":"r","name":"n","hex":"00"})");
  std::string link = dir.Join("link.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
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

// A link, even a dangling one, holds its name: it is neither replaced nor followed.
TEST(NewFileTest, ADanglingLinkIsATakenName) {
  TempDir dir;
  const std::string link = dir.Join("link");
  std::filesystem::create_symlink(dir.Join("nowhere"), link);
  auto file = NewFile::Create(link);
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().Is(ErrorKind::kAlreadyExists)) << file.error().text();
  EXPECT_EQ(file.error().text(), "open " + link + ": file exists");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("nowhere")));
  EXPECT_TRUE(Temporaries(dir.path()).empty());

  auto missing = NewFile::Create(dir.Join("no/such/dir"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir.Join("no/such/dir") + ": no such file or directory");
}

}  // namespace
}  // namespace kesto::secure
