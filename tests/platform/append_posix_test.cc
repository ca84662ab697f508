// FileSystem::Append, the event journal's append, on a file system that fills up: a small
// tmpfs mounted in a mount namespace of a child process of its own, so nothing of it
// reaches the machine.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_system.h"
#include "support/temp_dir.h"

namespace kesto::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kSkipped = 77;

// In the child: fills a 64 KiB tmpfs at dir with journal lines until an append fails,
// makes room, appends one more line and reports on out what is wrong with the file
// (nothing when every line is whole). Returns the exit code.
int FillAndMend(const fs::path& dir, int out) {
  const auto say = [out](const std::string& text) {
    static_cast<void>(::write(out, text.data(), text.size()));
  };
  if (::unshare(CLONE_NEWNS) != 0) return kSkipped;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkipped;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return kSkipped;
  const std::string journal = (dir / "events.ndjson").string();

  int whole = 0;
  Error failed;
  for (int i = 0; i < 1000 && failed.ok(); ++i) {
    // Lines of an odd length, so that the space runs out inside one.
    std::string line = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(997, 'x') + "\"}\n";
    failed = SystemFileSystem().Append(journal, line);
    if (failed.ok()) ++whole;
  }
  if (failed.ok()) {
    say("the file system never filled up");
    return 1;
  }
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=1m") != 0) return kSkipped;
  if (Error err = SystemFileSystem().Append(journal, "{\"after\":true}\n"); !err.ok()) {
    say("append after making room: " + err.text());
    return 1;
  }

  std::ifstream in(journal, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  if (content.empty() || content.back() != '\n') say("the journal does not end in a line feed\n");
  std::istringstream lines(content);
  int n = 0;
  bool after = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;  // a fragment's own line feed cannot join two lines
    if (line == "{\"after\":true}") {
      after = true;
      continue;
    }
    const std::string want = "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(997, 'x') + "\"}";
    if (line != want) say("line " + std::to_string(n) + " is not whole: " + line.substr(0, 60) + "...\n");
    ++n;
  }
  if (n != whole) say(std::to_string(n) + " whole lines, " + std::to_string(whole) + " appended\n");
  if (!after) say("the line appended after making room is not a line of its own\n");
  return 0;
}

TEST(JournalAppend, AFailedAppendOnAFullFileSystemLeavesWholeLines) {
  testing::TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::_exit(FillAndMend(dir.path(), pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "no mount namespace with a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace kesto::platform
