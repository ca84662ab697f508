// The private state files' cases that hold on every platform: random identifiers, digests,
// the bounded JSON read and write, the atomic write and the new file, with steps made to
// fail by the fault-injecting file system. POSIX-only cases (modes, links, FIFOs, fork,
// errno values without a Windows counterpart) are in files_posix_test.cc, the Windows ones
// in windows_files_test.cc.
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

namespace kesto::secure {
namespace {

using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;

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
  EXPECT_EQ(Hash(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ReadJSONTest, SizeLimitAtTheExactByte) {
  TempDir dir;
  // A document of exactly the limit: an object with a long text, padded with spaces.
  const std::string head = R"({"id":")";
  const std::string tail = "\"}";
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
    EXPECT_TRUE(rule.id.empty());
  }
  {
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
  const size_t overhead = empty->size();
  auto rule_of = [&](size_t json_bytes) {
    return model::Rule{std::string(json_bytes - overhead, 'x'), "", "", ""};
  };

  std::string path = dir.WriteFile("state.json", "old\n");
  {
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
    ASSERT_TRUE(ReadJSON(path, back).ok());
    EXPECT_EQ(back.id, rule.id);
  }
  // The text form checks the same bound.
  EXPECT_EQ(WriteJSONText(dir.Join("text.json"), std::string(kMaxJSONBytes, ' ')).text(),
            "JSON file too large");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("text.json")));
  EXPECT_TRUE(WriteJSONText(dir.Join("text.json"), "{}").ok());
  EXPECT_EQ(ReadFile(dir.Join("text.json")), "{}\n");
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
  ASSERT_TRUE(AtomicWrite(path, "new", 0600, fs).ok());
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(AtomicWriteTest, ANameWithoutDirectoryIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  platform::FaultFileSystem fs;
  Error err = AtomicWrite("state.json", "here", 0600, fs);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(dir.Join("state.json")), "here");
  ASSERT_EQ(fs.created().size(), 1u);
  EXPECT_TRUE(IsTemporaryName(fs.created()[0])) << fs.created()[0];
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
