// The walk's directory listing on Windows: entries and their kinds, a file or a missing
// path refused, and a junction never entered nor listed through.

#include <windows.h>
#include <gtest/gtest.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/internal/list.h"
#include "support/temp_dir.h"
#include "support/windows/links.h"

namespace kesto::scan {
namespace {

using testing::MakeJunction;
using testing::TempDir;

std::vector<std::pair<std::string, bool>> Sorted(const std::vector<ListedEntry>& entries) {
  std::vector<std::pair<std::string, bool>> out;
  for (const ListedEntry& entry : entries) {
    EXPECT_TRUE(entry.error.ok()) << entry.error.text();
    out.emplace_back(entry.name, entry.directory);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WindowsListDirectory, EntriesWithTheirKinds) {
  TempDir dir;
  dir.WriteFile("a.txt", "a");
  dir.WriteFile("sub/b.txt", "b");
  // "папка", named through the wide form: a narrow path is taken in the ANSI code page.
  std::filesystem::create_directory(dir.path() / std::filesystem::path(u8"\u043f\u0430\u043f\u043a\u0430"));
  for (int i = 0; i < 600; ++i) dir.WriteFile("many/file-" + std::to_string(i) + ".txt", "x");
  Error error;
  EXPECT_EQ(Sorted(ListDirectory(dir.path().string(), error)),
            (std::vector<std::pair<std::string, bool>>{{"a.txt", false},
                                                       {"many", true},
                                                       {"sub", true},
                                                       {"\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", true}}));
  EXPECT_TRUE(error.ok()) << error.text();
  // More entries than one buffer of records holds.
  EXPECT_EQ(ListDirectory(dir.Join("many"), error).size(), 600u);
  EXPECT_TRUE(error.ok()) << error.text();
}

TEST(WindowsListDirectory, AFileOrAMissingPathIsAnError) {
  TempDir dir;
  const std::string file = dir.WriteFile("file.txt", "x");
  for (const std::string& path : {file, dir.Join("missing")}) {
    SCOPED_TRACE(path);
    Error error;
    EXPECT_TRUE(ListDirectory(path, error).empty());
    EXPECT_FALSE(error.ok());
  }
  Error error;
  static_cast<void>(ListDirectory(dir.Join("missing"), error));
  EXPECT_TRUE(error.IsNotFound()) << error.text();
}

TEST(WindowsListDirectory, AJunctionIsNeitherEnteredNorListedThrough) {
  TempDir dir;
  dir.WriteFile("outside/secret.txt", "s");
  dir.WriteFile("tree/plain.txt", "p");
  const std::wstring target = dir.path().wstring() + L"\\outside";
  const std::wstring link = dir.path().wstring() + L"\\tree\\link";
  if (!MakeJunction(link, target)) GTEST_SKIP() << "no junctions here (error " << GetLastError() << ")";
  Error error;
  EXPECT_EQ(Sorted(ListDirectory(dir.Join("tree"), error)),
            (std::vector<std::pair<std::string, bool>>{{"link", false}, {"plain.txt", false}}));
  // Asked to list the junction itself (a directory swapped for one after the walk saw it):
  // refused as a link, not the target's entries.
  const std::vector<ListedEntry> through = ListDirectory(dir.Join("tree\\link"), error);
  EXPECT_TRUE(through.empty());
  EXPECT_TRUE(error.Is(ErrorKind::kLinkRefused)) << error.text();
}

}  // namespace
}  // namespace kesto::scan
