// The private state files' cases that only Windows has (under Wine in CI): share modes
// where another program holds a file open, and junctions. The cases that hold on every
// platform, with Windows' expectations (the read-only attribute where POSIX has modes, its
// own codes), are in files_test.cc.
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
#include "windows/handles.h"

namespace kesto::secure {
namespace {

using kesto::testing::ReadFile;
using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;

// A writer that shares reading and writing does not stand in the way of a reader.
TEST(WindowsReadJSONTest, AWriterThatSharesDoesNotStandInTheWay) {
  TempDir dir;
  const std::string path = dir.WriteFile("rule.json", R"({"id":"r","name":"n","hex":"00"})");
  OtherHandle writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(writer.valid()) << GetLastError();
  model::Rule shared;
  ASSERT_TRUE(ReadJSON(path, shared).ok());
  EXPECT_EQ(shared.id, "r");
}

// A junction holds its name: it is neither replaced nor followed. Wine cannot make one.
TEST(WindowsNewFileTest, AJunctionIsATakenName) {
  TempDir dir;
  std::filesystem::create_directory(dir.Join("folder"));
  const std::string junction = dir.Join("junction");
  if (!kesto::testing::MakeJunction(dir.path().wstring() + L"\\junction",
                                    dir.path().wstring() + L"\\folder")) {
    GTEST_SKIP() << "no junctions here";
  }
  auto file = NewFile::Create(junction);
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().Is(ErrorKind::kAlreadyExists)) << file.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("folder")));
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace kesto::secure
