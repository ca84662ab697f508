#include "scan/internal/list.h"

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/wide.h"

namespace kesto::scan {

namespace {

class DirectoryHandle {
 public:
  explicit DirectoryHandle(HANDLE handle) : handle_(handle) {}
  ~DirectoryHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A listed name as UTF-8; an unpaired surrogate becomes U+FFFD, so the entry is still
// reported (and fails to open under that name) instead of vanishing from the walk.
std::string Narrow(std::wstring_view text) {
  Result<std::string> narrow =
      platform::windows::NarrowText(std::wstring(text), "readdir", platform::windows::Invalid::kReplace);
  return narrow.ok() ? std::move(*narrow) : std::string();
}

// A directory the walk enters: not a symbolic link, junction, mount point or any other
// name-surrogate reparse point, whatever it points to. For a reparse point the listing
// carries its tag in place of the extended-attribute size.
bool IsPlainDirectory(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  return !IsReparseTagNameSurrogate(reparse_tag);
}

}  // namespace

// The listing carries each entry's kind; its metadata is left to the walk's visitor, and
// Stat has nothing to do.
// Nothing is kept open on Windows: each directory is listed by its path.
KeptDirectory::~KeptDirectory() = default;

DirectoryListing::DirectoryListing(const std::string& dir, const KeptDirectory*, Error& error) : dir_(dir) {
  std::vector<ListedEntry>& entries = entries_;
  auto wide = platform::windows::WidePath(dir, "open");
  if (!wide.ok()) {
    error = wide.error();
    return;
  }
  // The directory is opened itself, not through a search pattern under it: "dir\*" would
  // list whatever a junction or link at dir points to. What was opened is then listed by
  // its handle, so a directory swapped for a link after the check is never read.
  DirectoryHandle handle(CreateFileW(wide->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    error = Error::System(static_cast<int>(GetLastError()), "open", dir);
    return;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    error = Error::System(static_cast<int>(GetLastError()), "open", dir);
    return;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag)) {
    error = Error::System(ERROR_CANT_RESOLVE_FILENAME, "open", dir);
    return;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = Error::System(ERROR_DIRECTORY, "open", dir);
    return;
  }

  // Records are 8-byte aligned within the buffer; the buffer holds many at once.
  std::vector<std::max_align_t> buffer(64 * 1024 / sizeof(std::max_align_t));
  const auto* base = reinterpret_cast<const std::byte*>(buffer.data());
  FILE_INFO_BY_HANDLE_CLASS request = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(handle.get(), request, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(std::max_align_t)))) {
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_FILES) error = Error::System(static_cast<int>(code), "readdir", dir);
      return;
    }
    request = FileFullDirectoryInfo;
    for (size_t offset = 0;;) {
      const auto* record = reinterpret_cast<const FILE_FULL_DIR_INFO*>(base + offset);
      const std::wstring_view name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        entries.push_back(ListedEntry{
            Narrow(name), IsPlainDirectory(record->FileAttributes, record->EaSize), {}, std::nullopt});
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
}

DirectoryListing::~DirectoryListing() = default;

void DirectoryListing::Stat(size_t, size_t) {}

std::unique_ptr<KeptDirectory> DirectoryListing::Keep() { return nullptr; }

}  // namespace kesto::scan
