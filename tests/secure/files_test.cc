// The private state files' cases that hold on every platform: random identifiers, digests,
// the bounded JSON read and write, the atomic write and the new file, with steps made to
// fail by the fault-injecting file system or by the file system's own rules. Where the
// platforms answer differently (a mode is bits on POSIX and the read-only attribute on
// Windows; the system's codes and texts), the expectations come from the table below.
// POSIX-only cases (links, FIFOs, fork, directory modes) are in files_posix_test.cc, the
// Windows-only ones (share modes, junctions) in windows_files_test.cc.
#include "secure/files.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/records.h"
#include "platform/file_system.h"
#include "support/temp_dir.h"
#include "temporaries.h"

#ifdef _WIN32
#include "windows/handles.h"
#else
#include <sys/stat.h>
#endif

namespace kesto::secure {
namespace {

using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;
using platform::ExistsError;

// What each platform answers where they differ.
#ifdef _WIN32
// Only the owner-write bit of a mode has a meaning on Windows: without it the file is
// read-only.
bool ShowsMode(const std::string& path, uint32_t mode) { return ReadOnly(path) == ((mode & 0200) == 0); }
constexpr int kExistsCode = ERROR_FILE_EXISTS;
// Injected failures of each step, with the codes Windows gives for them.
constexpr int kSetModeCode = ERROR_ACCESS_DENIED;
constexpr int kWriteCode = ERROR_DISK_FULL;
constexpr int kSyncCode = ERROR_IO_DEVICE;
constexpr int kCloseCode = ERROR_HANDLE_DISK_FULL;
constexpr int kRenameCode = ERROR_NOT_SAME_DEVICE;
constexpr char kSeparator = '\\';
#else
bool ShowsMode(const std::string& path, uint32_t mode) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint32_t>(st.st_mode & 07777) == mode;  // exact: the umask plays no part
}
constexpr int kExistsCode = EEXIST;
constexpr int kSetModeCode = EPERM;
constexpr int kWriteCode = ENOSPC;
constexpr int kSyncCode = EIO;
constexpr int kCloseCode = EDQUOT;
constexpr int kRenameCode = EXDEV;
constexpr char kSeparator = '/';
#endif

// path with the platform's separator between its parts.
std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = kSeparator;
  }
  return path;
}

TEST(RandomTest, SixtyFourLowerCaseHexDigitsThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = Random().value();
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RandomTest, BytesOfTheAskedSize) {
  for (size_t size : {0u, 1u, 12u, 32u, 4096u}) {
    SCOPED_TRACE(size);
    auto bytes = RandomBytes(size);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    EXPECT_EQ(bytes->size(), size);
  }
  EXPECT_NE(RandomBytes(32).value(), RandomBytes(32).value());
  const std::string digits = RandomDigits().value();
  EXPECT_TRUE(IsTemporaryName(".kesto-" + digits)) << digits;
}

TEST(HashTest, KnownAnswers) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // Fixed digests pin the algorithm as well as the text form of 64 lower-case hex digits. Empty
  // input is valid and has a digest of its own.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Hash(c.input), c.digest);
  }
  // A zero byte is hashed like any other byte, not taken as the end of the text.
  EXPECT_NE(Hash(std::string("a\0b", 3)), Hash("a"));
  // A million bytes cover the handling of long input, which the short cases above do not reach.
  EXPECT_EQ(Hash(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ReadJSONTest, SizeLimitAtTheExactByte) {
  TempDir dir;
  // A document of exactly the limit: an object with a long text, padded with spaces.
  const std::string head = R"({"id":")";
  const std::string tail = "\"}";
  // The head has 7 bytes and the tail 2, so the id gets 33,554,413 characters and the object ends
  // 10 bytes short of the limit. The next line fills those 10 with spaces.
  std::string document = head + std::string(kMaxJSONBytes - head.size() - tail.size() - 10, 'x') + tail;
  document.append(kMaxJSONBytes - document.size(), ' ');
  ASSERT_EQ(document.size(), 33'554'432u);
  {
    model::Rule rule;
    Error err = ReadJSON(dir.WriteFile("limit.json", document), rule);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(rule.id.size(), kMaxJSONBytes - head.size() - tail.size() - 10);
  }
  document.push_back(' ');  // still valid JSON, one byte too many
  {
    model::Rule rule;
    Error err = ReadJSON(dir.WriteFile("over.json", document), rule);
    EXPECT_EQ(err.text(), "JSON file too large");
    // The oversized text is valid JSON, so an empty id shows that nothing was decoded into the
    // rule before the size was refused.
    EXPECT_TRUE(rule.id.empty());
  }
  {
    // Now 33,555,433 bytes, 1,001 over the limit. ReadBounded is called directly, which shows that
    // the bound belongs to the reading and not to the decoding.
    document.append(1000, ' ');
    auto bytes = ReadBounded(dir.WriteFile("far-over.json", document));
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().text(), "JSON file too large");
  }
}

TEST(WriteJSONTest, SizeLimitAtTheExactByte) {
  TempDir dir;
  // The indented JSON of a rule whose id has n plain characters is overhead + n bytes.
  auto empty = json::Encode(model::Rule{}, json::Style::kIndented);
  ASSERT_TRUE(empty.ok());
  // Measured rather than written down, so the sizes below stay exact when the encoder's layout or
  // the fields of a rule change.
  const size_t overhead = empty->size();
  auto rule_of = [&](size_t json_bytes) {
    // Each 'x' needs no escape and takes one byte. json_bytes must not be below overhead, or the
    // unsigned subtraction wraps to a huge length.
    return model::Rule{std::string(json_bytes - overhead, 'x'), "", "", ""};
  };

  std::string path = dir.WriteFile("state.json", "old\n");
  {
    // The JSON alone just fits the limit, but the final line break would make the file 33,554,433
    // bytes, so the write must be refused.
    model::Rule rule = rule_of(33'554'432);
    Error err = WriteJSON(path, rule);
    EXPECT_EQ(err.text(), "JSON file too large");
    EXPECT_EQ(ReadFile(path), "old\n");  // untouched, and nothing was written beside it
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
  {
    model::Rule rule = rule_of(33'554'431);
    Error err = WriteJSON(path, rule);
    ASSERT_TRUE(err.ok()) << err.text();
    // The indented JSON was 33,554,431 bytes: the file is that plus one line break.
    EXPECT_EQ(std::filesystem::file_size(path), 33'554'432u);
    // What was written at the limit is read back at the limit.
    model::Rule back;
    // The writer counts its line break towards the limit. If it did not, it could produce a file
    // one byte too long for ReadJSON to accept.
    ASSERT_TRUE(ReadJSON(path, back).ok());
    EXPECT_EQ(back.id, rule.id);
  }
  // The text form checks the same bound.
  EXPECT_EQ(WriteJSONText(dir.Join("text.json"), std::string(kMaxJSONBytes, ' ')).text(),
            "JSON file too large");
  // The refusal comes before the target is created: 33,554,432 spaces plus the line break are one
  // byte too many.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("text.json")));
  EXPECT_TRUE(WriteJSONText(dir.Join("text.json"), "{}").ok());
  EXPECT_EQ(ReadFile(dir.Join("text.json")), "{}\n");
}

TEST(ReadJSONTest, DecodesAFileAndReportsErrorsAsReturned) {
  TempDir dir;
  model::Rule rule;
  ASSERT_TRUE(ReadJSON(dir.WriteFile("rule.json", R"({"id":"r","name":"n","hex":"00"})"), rule).ok());
  EXPECT_EQ(rule.hex, "00");

  Error missing = ReadJSON(dir.Join("missing.json"), rule);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.IsNotFound()) << missing.text();
  Error missing_directory = ReadJSON(dir.Join(Native("no/such/rule.json")), rule);
  EXPECT_TRUE(missing_directory.IsNotFound()) << missing_directory.text();

  model::Rule other;
  Error malformed = ReadJSON(dir.WriteFile("bad.json", R"({"id":)"), other);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.text(), json::Decode(R"({"id":)", other).text());

  std::filesystem::create_directory(dir.Join("folder.json"));
  EXPECT_FALSE(ReadJSON(dir.Join("folder.json"), other).ok());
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
  EXPECT_TRUE(ShowsMode(path, 0600));
  model::Definitions back;
  ASSERT_TRUE(ReadJSON(path, back).ok());
  EXPECT_EQ(back.rules.at(0).name, "<a&b>");
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// A file is replaced whatever its mode, a read-only one too (as a file of mode 0400 is on
// POSIX), and takes the new mode each time.
TEST(AtomicWriteTest, ReplacesWithTheGivenModeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.WriteFile("ready", "old content");
  ASSERT_TRUE(AtomicWrite(path, "old content", 0600).ok());
  for (uint32_t mode : {0644u, 0600u, 0400u, 0400u, 0600u, 0444u, 0600u}) {
    SCOPED_TRACE(mode);
    std::string data = "content for mode " + std::to_string(mode);
    Error err = AtomicWrite(path, data, mode);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(ReadFile(path), data);
    EXPECT_TRUE(ShowsMode(path, mode));
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
  ASSERT_TRUE(AtomicWrite(path, "", 0600).ok());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  std::string binary("\0\x01\xff\n", 4);
  ASSERT_TRUE(AtomicWrite(path, binary, 0600).ok());
  EXPECT_EQ(ReadFile(path), binary);
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// The temporary lies beside the target in its own directory, whichever separator names it.
TEST(AtomicWriteTest, StepsInOrderThroughATemporaryBesideTheTarget) {
  TempDir dir;
  std::vector<std::string> paths = {dir.Join("sub/state.json")};
#ifdef _WIN32
  paths.push_back(dir.path().string() + "\\other\\state.json");
  paths.push_back(dir.path().string() + "\\mixed/deeper\\state.json");
#endif
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    platform::FaultFileSystem fs;
    Error err = AtomicWrite(path, "new", 0640, fs);
    ASSERT_TRUE(err.ok()) << err.text();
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
    EXPECT_TRUE(ShowsMode(path, 0640));
  }
}

TEST(AtomicWriteTest, ATakenTemporaryNameIsNeverReused) {
  TempDir dir;
  std::string path = dir.Join("state.json");
  platform::FaultFileSystem fs;
  fs.Fail(Op::kCreateExclusive, kExistsCode, 1);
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

// Whichever step fails, with the system's code for it, the error is that step's own, the
// old content stays and the temporary goes, also one already made read-only (mode 0400).
TEST(AtomicWriteTest, AFailingStepKeepsTheOldContentAndRemovesTheTemporary) {
  struct Case {
    Op op;
    int code;
    std::vector<Op> calls;  // what was called, up to the removal of the temporary
  };
  const std::vector<Case> cases = {
      {Op::kSetMode,
       kSetModeCode,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kClose, Op::kRemove}},
      {Op::kWrite,
       kWriteCode,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kClose, Op::kRemove}},
      {Op::kSync,
       kSyncCode,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kSync, Op::kClose,
        Op::kRemove}},
      {Op::kClose,
       kCloseCode,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kSync, Op::kClose,
        Op::kRemove}},
      {Op::kRename,
       kRenameCode,
       {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kSync, Op::kClose,
        Op::kRename, Op::kRemove}},
  };
  for (const uint32_t mode : {0600u, 0400u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(platform::FaultFileSystem::Name(c.op)) + " with mode " + std::to_string(mode));
      TempDir dir;
      std::string path = dir.WriteFile("state.json", "old");
      platform::FaultFileSystem fs;
      fs.Fail(c.op, c.code);
      Error err = AtomicWrite(path, "new", mode, fs);
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.system_code(), c.code) << err.text();  // the step's own error, unchanged
      EXPECT_EQ(fs.calls(), c.calls);
      EXPECT_EQ(fs.removed(), fs.created());
      EXPECT_EQ(ReadFile(path), "old");
      EXPECT_TRUE(Temporaries(dir.path()).empty());
    }
  }
}

// Real failures, with nothing but the file system's own rules: a file where a directory is
// needed, a directory where the file is to go, a name no call can express, and (Windows) a
// target that another program holds open without letting it be deleted.
TEST(AtomicWriteTest, RealFailuresWithoutPermissionBits) {
  TempDir dir;
  std::string file = dir.WriteFile("plain", "plain");
  std::filesystem::create_directories(dir.Join("occupied/entry"));
  struct Case {
    std::string name;
    std::string path;
    int code;  // the system's code
  };
#ifdef _WIN32
  const std::string held = dir.WriteFile("held.json", "held");
  OtherHandle holder(held, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(holder.valid()) << GetLastError();
  const std::vector<Case> cases = {
      {"parent is a regular file", file + "\\state.json", ERROR_DIRECTORY},
      {"ancestor is a regular file", file + "\\sub\\state.json", ERROR_DIRECTORY},
      {"target is a directory", dir.Join("occupied"), ERROR_ACCESS_DENIED},
      {"zero byte in the path", dir.Join(std::string("a\0b", 3)), ERROR_INVALID_PARAMETER},
      {"target open without delete sharing", held, ERROR_ACCESS_DENIED},
  };
#else
  const std::vector<Case> cases = {
      {"parent is a regular file", file + "/state.json", ENOTDIR},
      {"ancestor is a regular file", file + "/sub/state.json", ENOTDIR},
      {"target is a directory", dir.Join("occupied"), EISDIR},
      {"zero byte in the path", dir.Join(std::string("a\0b", 3)), EINVAL},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = AtomicWrite(c.path, "new", 0600);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.system_code(), c.code) << err.text();
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
  EXPECT_EQ(ReadFile(file), "plain");
#ifdef _WIN32
  EXPECT_EQ(ReadFile(held), "held");
#endif
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("occupied/entry")));
}

TEST(AtomicWriteTest, AStepBeforeTheTemporaryFailsWithNothingCreated) {
  for (Op op : {Op::kCreateDirectories, Op::kCreateExclusive}) {
    SCOPED_TRACE(platform::FaultFileSystem::Name(op));
    TempDir dir;
    std::string path = dir.WriteFile("state.json", "old");
    platform::FaultFileSystem fs;
    fs.Fail(op, EROFS);
    Error err = AtomicWrite(path, "new", 0600, fs);
    EXPECT_EQ(err.system_code(), EROFS);
    // No temporary exists yet, so there must be no removal. The check is against an empty list
    // because created() can also hold a name whose creation was refused.
    EXPECT_TRUE(fs.removed().empty());
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
}

TEST(AtomicWriteTest, AFailingDirectorySyncIsIgnored) {
  TempDir dir;
  std::string path = dir.WriteFile("state.json", "old");
  platform::FaultFileSystem fs;
  fs.Fail(Op::kSyncDirectory, EIO);
  // By the time the directory is synced the rename has already put the new content in place, so
  // reporting an error would wrongly suggest that the old content is still there.
  ASSERT_TRUE(AtomicWrite(path, "new", 0600, fs).ok());
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(AtomicWriteTest, ANameWithoutDirectoryIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  platform::FaultFileSystem fs;
  Error err = AtomicWrite("state.json", "here", 0600, fs);
  // The working directory belongs to the whole process, so it is restored before the first
  // assertion that could leave the test early.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(dir.Join("state.json")), "here");
  ASSERT_EQ(fs.created().size(), 1u);
  // The recorded name has no directory part either, so the temporary was created relative to the
  // working directory, like the target.
  EXPECT_TRUE(IsTemporaryName(fs.created()[0])) << fs.created()[0];
}

// A batch goes step by step across its files: all written (each set off for the disk),
// then all flushed, then all renamed, then the directory flushed once.
TEST(AtomicWriteAllTest, EachStepForEveryFileBeforeTheNext) {
  TempDir dir;
  dir.WriteFile("spool/b.json", "old");
  const std::vector<FileWrite> files = {{dir.Join("spool/a.json"), "first"},
                                        {dir.Join("spool/b.json"), "second"},
                                        {dir.Join("spool/c.json"), "third"}};
  platform::FaultFileSystem fs;
  const std::vector<Error> results = AtomicWriteAll(files, 0640, fs);
  ASSERT_EQ(results.size(), 3u);
  for (const Error& err : results) EXPECT_TRUE(err.ok()) << err.text();
  std::vector<Op> expected = {Op::kCreateDirectories};
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), {Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kStartWriteback});
  }
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {Op::kSync, Op::kClose});
  for (int i = 0; i < 3; ++i) expected.push_back(Op::kRename);
  expected.push_back(Op::kSyncDirectory);
  for (int i = 0; i < 3; ++i) expected.push_back(Op::kRemove);
  EXPECT_EQ(fs.calls(), expected);
  EXPECT_EQ(fs.removed(), fs.created());
  for (const FileWrite& file : files) {
    EXPECT_EQ(ReadFile(file.path), file.data);
    EXPECT_TRUE(ShowsMode(file.path, 0640));
  }
  EXPECT_TRUE(Temporaries(dir.path() / "spool").empty());
}

// A step that fails for one file of a batch is that file's failure alone, with the step's
// own error: its old content stays and its temporary goes, and the files before and after
// it are written. A failing head start or directory flush fails nothing.
TEST(AtomicWriteAllTest, AFailingStepFailsItsOwnFileOnly) {
  struct Case {
    std::string step;
    Op op;
    int code;
    bool fails;
  };
  const Case cases[] = {
      {"create", Op::kCreateExclusive, kWriteCode, true},
      {"mode", Op::kSetMode, kSetModeCode, true},
      {"write", Op::kWrite, kWriteCode, true},
      {"flush", Op::kSync, kSyncCode, true},
      {"close", Op::kClose, kCloseCode, true},
      {"rename", Op::kRename, kRenameCode, true},
      {"head start", Op::kStartWriteback, kSyncCode, false},
      {"directory flush", Op::kSyncDirectory, kSyncCode, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    std::vector<FileWrite> files;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "file-" + std::to_string(i);
      files.push_back(FileWrite{dir.WriteFile(name, "old"), "new " + name});
    }
    platform::FaultFileSystem fs;
    fs.Fail(c.op, c.code, c.op == Op::kSyncDirectory ? 1 : 2);  // the middle file's step
    const std::vector<Error> results = AtomicWriteAll(files, 0600, fs);
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.fails && i == 1) {
        EXPECT_EQ(results[i].system_code(), c.code) << results[i].text();
        EXPECT_EQ(ReadFile(files[i].path), "old");
      } else {
        EXPECT_TRUE(results[i].ok()) << results[i].text();
        EXPECT_EQ(ReadFile(files[i].path), files[i].data);
      }
    }
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
}

// A directory that cannot be made fails the files meant for it, and only those; the files
// of a batch larger than the number kept open at once are all written.
TEST(AtomicWriteAllTest, DirectoriesAndGroupsOfABatch) {
  TempDir dir;
  dir.WriteFile("blocked", "a regular file");
  std::vector<FileWrite> files = {{dir.Join("blocked/a.json"), "a"}, {dir.Join("open/b.json"), "b"}};
  for (size_t i = 0; i < kMaxWritesOpen + 2; ++i) {
    files.push_back(FileWrite{dir.Join("many/" + std::to_string(i)), std::to_string(i)});
  }
  files.push_back(FileWrite{dir.Join("blocked/c.json"), "c"});
  const std::vector<Error> results = AtomicWriteAll(files, 0600, platform::SystemFileSystem());
  ASSERT_EQ(results.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path);
    const bool blocked = files[i].path.find("blocked") != std::string::npos;
    EXPECT_EQ(results[i].ok(), !blocked) << results[i].text();
    if (!blocked) {
      EXPECT_EQ(ReadFile(files[i].path), files[i].data);
    }
  }
  EXPECT_EQ(results[0].text(), results.back().text());
  EXPECT_TRUE(Temporaries(dir.path() / "many").empty());
}

// The JSON form of a batch: a text too large is refused for its own file, before anything
// of it is written; the others get their line break and are written.
TEST(AtomicWriteAllTest, JSONTextsTooLargeAreRefusedAlone) {
  TempDir dir;
  std::vector<FileWrite> files = {{dir.Join("a.json"), "{}"},
                                  {dir.Join("b.json"), std::string(kMaxJSONBytes, ' ')},
                                  {dir.Join("c.json"), "[]"}};
  const std::vector<Error> results = WriteJSONTextAll(files, platform::SystemFileSystem());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok()) << results[0].text();
  EXPECT_EQ(results[1].text(), "JSON file too large");
  EXPECT_TRUE(results[2].ok()) << results[2].text();
  EXPECT_EQ(ReadFile(dir.Join("a.json")), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("b.json")));
  EXPECT_EQ(ReadFile(dir.Join("c.json")), "[]\n");
}

// Readers see one complete version or the other while two writers replace the same file.
TEST(AtomicWriteTest, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  std::string path = dir.Join("state.json");
  const std::string a(100000, 'a');
  const std::string b(200000, 'b');
  ASSERT_TRUE(AtomicWrite(path, a, 0600).ok());
  std::atomic<int> writers{2};
  std::atomic<int> failures{0};
  auto write = [&](const std::string& data) {
    for (int i = 0; i < 40; ++i) {
      if (!AtomicWrite(path, data, 0600).ok()) ++failures;
    }
    --writers;
  };
  std::thread first(write, std::cref(a));
  std::thread second(write, std::cref(b));
  int reads = 0;
  bool torn = false;
  while (!torn && (writers.load() > 0 || reads == 0)) {
    auto bytes = ReadBounded(path);
    torn = !bytes.ok() || !(*bytes == a || *bytes == b);
    EXPECT_FALSE(torn) << (bytes.ok() ? "a partial file of " + std::to_string(bytes->size()) + " bytes"
                                      : bytes.error().text());
    ++reads;
#ifdef _WIN32
    // Windows cannot replace a file while any handle to it is open, so a reader that opens
    // it again at once would hold off the writers' renames for good (they retry only for a
    // while). The agent's readers read a state file now and then; so does this one there.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
#endif
  }
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// The name appears only at Commit, with the whole content and mode 0600, and nothing else
// stays.
TEST(NewFileTest, TakesItsNameOnlyWhenCommitted) {
  TempDir dir;
  const std::string path = dir.Join("out.bin");
  auto file = NewFile::Create(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  ASSERT_TRUE(file->Write("first ").ok());
  ASSERT_TRUE(file->Write("second").ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Written without a name where the system has unnamed files, so a process killed now
  // leaves nothing behind; on Windows a stand-in marked for deletion, which the system
  // removes with the last handle.
#if defined(_WIN32)
  EXPECT_EQ(Temporaries(dir.path()).size(), 1u);
#else
  EXPECT_TRUE(Temporaries(dir.path()).empty()) << "the file being written has a name";
#endif
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(ReadFile(path), "first second");
  EXPECT_TRUE(ShowsMode(path, 0600));
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// Whatever holds the name (a file, a directory; a link or junction in the platform's own
// cases) stays as it was, also when it appears only while the new file is being written.
TEST(NewFileTest, ATakenNameIsNeverReplaced) {
  TempDir dir;
  const std::string existing = dir.WriteFile("existing", "keep me");
  std::filesystem::create_directory(dir.Join("folder"));
  for (const std::string& path : {existing, dir.Join("folder")}) {
    SCOPED_TRACE(path);
    auto file = NewFile::Create(path);
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(file.error().Is(ErrorKind::kAlreadyExists)) << file.error().text();
    EXPECT_EQ(file.error().text(), ExistsError("open", path).text());
  }
  EXPECT_EQ(ReadFile(existing), "keep me");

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

  const std::string nowhere = dir.Join(Native("no/such/dir"));
  auto missing = NewFile::Create(nowhere);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text();
  EXPECT_TRUE(missing.error().text().starts_with("open " + nowhere + ": ")) << missing.error().text();
}

// Any failing step, or no Commit at all, leaves neither the name nor the temporary.
TEST(NewFileTest, AFailedOrAbandonedFileLeavesNothing) {
  struct Case {
    std::string name;
    std::vector<Op> fail;
  };
  // The name is given by a link of the unnamed file, or by a rename where the system has
  // none; whichever is used fails.
  const Case cases[] = {
      {"abandoned", {}},
      {"write", {Op::kWrite}},
      {"sync", {Op::kSync}},
      {"close", {Op::kClose}},
      {"naming", {Op::kLinkUnnamed, Op::kRenameNoReplace}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("out.bin");
    platform::FaultFileSystem fs;
    for (Op op : c.fail) fs.Fail(op, ENOSPC);
    {
      auto file = NewFile::Create(path, fs);
      ASSERT_TRUE(file.ok()) << file.error().text();
      Error err = file->Write("content");
      if (err.ok() && !c.fail.empty()) err = file->Commit();
      if (!c.fail.empty()) {
        EXPECT_EQ(err.system_code(), ENOSPC) << err.text();
      }
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
}

}  // namespace
}  // namespace kesto::secure
