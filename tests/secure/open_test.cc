// The plain open's cases that hold on every platform. POSIX-only ones are in
// open_posix_test.cc, the Windows ones in windows_open_test.cc.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "read_all.h"
#include "secure/files.h"
#include "support/temp_dir.h"

namespace kesto::secure {
namespace {

using kesto::testing::TempDir;

TEST(OpenReadTest, OthersMayDeleteAndRenameTheOpenFile) {
  TempDir dir;
  std::string path = dir.WriteFile("sample.bin", "still here");
  auto file = OpenRead(path);
  ASSERT_TRUE(file.ok());
  std::filesystem::rename(path, dir.Join("moved.bin"));
  std::filesystem::remove(dir.Join("moved.bin"));
  EXPECT_EQ(ReadAll(*file), "still here");
}

}  // namespace
}  // namespace kesto::secure
