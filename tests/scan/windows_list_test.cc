// The walk's directory listing on Windows: entries and their kinds, a file or a missing
// path refused, and a junction never entered nor listed through.

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/internal/list.h"
#include "support/temp_dir.h"

namespace kesto::scan {
namespace {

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
            (std::vector<std::pair<std::string, bool>>{
                {"a.txt", false}, {"many", true}, {"sub", true}, {"\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", true}}));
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

// Makes link a junction (a mount-point reparse point) to target; false when the file
// system here cannot hold one.
bool MakeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target;
  // REPARSE_DATA_BUFFER's mount-point form: tag, length, reserved, then four offsets and
  // lengths, then the substitute and print names, each ending in a NUL.
  std::vector<unsigned char> buffer(8 + 8 + (substitute.size() + 1 + target.size() + 1) * sizeof(wchar_t));
  auto put16 = [&](size_t at, size_t value) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(buffer.data() + at, &v, 2);
  };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  put16(4, buffer.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, target.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), target.c_str(),
              (target.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  nullptr, 0, &returned, nullptr);
  CloseHandle(handle);
  return ok != FALSE;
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
