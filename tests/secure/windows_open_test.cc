// The plain and the confined open's cases that only Windows can set up (under Wine in CI):
// another program's share modes and junctions. The cases of every platform, with Windows'
// expectations (case, "\\" as a separator, drive-relative names and streams), are in
// open_test.cc.
#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "open_root.h"
#include "read_all.h"
#include "secure/files.h"
#include "support/temp_dir.h"
#include "support/windows/links.h"

namespace kesto::secure {
namespace {

using kesto::testing::MakeJunction;
using kesto::testing::TempDir;

// Another program's share modes decide: one that denies reading refuses the open at once
// (no wait), one that writes while sharing does not.
TEST(WindowsOpenReadTest, AnotherHandlesShareModesDecide) {
  TempDir dir;
  const std::string path = dir.WriteFile("held.bin", "held");
  const std::wstring wide = std::filesystem::path(path).wstring();
  {
    HANDLE exclusive =
        CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE) << GetLastError();
    auto file = OpenRead(path);
    EXPECT_FALSE(file.ok());
    CloseHandle(exclusive);
  }
  HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  auto file = OpenRead(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(ReadAll(*file), "held");
  CloseHandle(writer);
}

using open_root::OpenRootReadTest;

// A junction below the root could lead anywhere: refused as a link wherever it stands,
// whether it leads out of the root or stays inside.
TEST_F(OpenRootReadTest, AJunctionIsRefusedWhereverItStands) {
  const std::wstring root = std::filesystem::path(root_path_).wstring();
  if (!MakeJunction(root + L"\\out", std::filesystem::path(dir_.path()).wstring()) ||
      !MakeJunction(root + L"\\sub\\in", root + L"\\sub\\deeper")) {
    GTEST_SKIP() << "no junctions here (error " << GetLastError() << ")";
  }
  for (const char* path : {"out/outside.txt", "out", "sub/in", "sub\\in\\x"}) {
    SCOPED_TRACE(path);
    auto file = OpenRootRead(root_, path);
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(file.error().Is(ErrorKind::kLinkRefused)) << file.error().text();
  }
}

}  // namespace
}  // namespace kesto::secure
