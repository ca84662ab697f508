#pragma once
// An open directory and the operations that the vault performs relative to it. Every name
// is a single entry of this directory: it is resolved inside it and never through a link,
// so a directory swapped or linked under the caller between two steps cannot redirect any
// step elsewhere. POSIX sources in posix/ (the *at calls), Windows in windows/ (relative
// opens on the directory handle).

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/file.h"

namespace kesto::quarantine {

class Directory {
 public:
  Directory() = default;
  Directory(Directory&&) noexcept = default;
  Directory& operator=(Directory&&) noexcept = default;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens path as a directory handle (a link as the last component is followed, as for
  // any directory a user names).
  static Result<Directory> Open(const std::string& path);

  // Opens the entry name, which must be a directory and not a link.
  Result<Directory> OpenChild(const std::string& name) const;

  // Creates the subdirectory name with mode; fails when the name is taken.
  Error MakeDirectory(const std::string& name, uint32_t mode) const;

  // Moves the entry name of this directory to to_name in the directory to.
  Error Move(const std::string& name, const Directory& to, const std::string& to_name) const;

  // Makes to_name in the directory to a new hard link to the entry name; fails when
  // to_name exists, which it never replaces.
  Error Link(const std::string& name, const Directory& to, const std::string& to_name) const;

  // Creates the file name, which must not exist, for writing (mode 0600). Not CreateFile:
  // that is a macro of <windows.h>.
  Result<platform::File> CreateNew(const std::string& name) const;

  // Removes the entry name: a file, or with RemoveEmptyDirectory an empty directory.
  Error RemoveFile(const std::string& name) const;
  Error RemoveEmptyDirectory(const std::string& name) const;

  // Opens the entry name for reading, confined to this directory.
  Result<platform::File> OpenRead(const std::string& name) const;

  // The metadata of the open directory itself: its identity, whatever its name now is.
  Result<platform::FileInfo> Stat() const { return handle_.Stat(); }

  // The path the directory was opened with, and name joined to it, for error texts.
  const std::string& path() const { return handle_.name(); }
  std::string Join(const std::string& name) const;

 private:
  explicit Directory(platform::File handle) : handle_(std::move(handle)) {}
  platform::File handle_;
};

}  // namespace kesto::quarantine
