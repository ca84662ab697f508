#pragma once
// Private state files: a bounded JSON read, an all-or-nothing write, an open for scanning
// that never follows a link, an open confined beneath a directory, random identifiers and
// text digests. No locks are taken; every operation is complete when it returns.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace kesto::secure {

// No JSON document larger than this is read, written or accepted.
inline constexpr size_t kMaxJSONBytes = 33'554'432;

// Opens an existing file for reading without following a symbolic link in the last
// component and without blocking (a FIFO never hangs the caller). Directories are refused.
Result<platform::File> OpenRead(const std::string& path);

// An open file together with the metadata of the open handle, as read when it was opened.
struct OpenedFile {
  platform::File file;
  platform::FileInfo info;
};

// OpenRead that also hands back the open file's metadata: where the platform already reads
// it to refuse directories, a scanner is spared asking again.
Result<OpenedFile> OpenReadWithInfo(const std::string& path);

// Opens path for reading, resolved strictly beneath the directory root: an absolute path,
// a ".." that climbs above it, or a link that leads outside it fails.
Result<platform::File> OpenRootRead(const platform::File& root, const std::string& path);

// size bytes from the system's secure random source. Nothing weaker ever stands in for it:
// when the source fails, the error "secure random source failed" is returned, and the
// caller gives up what needed the bytes. The two below share this rule.
Result<std::string> RandomBytes(size_t size);

// 64 lower-case hexadecimal characters from 32 bytes of the secure random source.
Result<std::string> Random();

// Random decimal digits (64 bits' worth) for the name of a temporary ".kesto-<digits>" file:
// a clash between two writers of one directory is practically impossible, and exclusive
// creation catches it anyway.
Result<std::string> RandomDigits();

// Lower-case hexadecimal SHA-256 of the bytes of s.
std::string Hash(std::string_view s);

// Reads a state file: at most kMaxJSONBytes + 1 bytes of path ("JSON file too large"
// beyond), opened like OpenRead, never through a symbolic link in the last component (the
// ErrorKind::kLinkRefused error on POSIX systems; Windows opens the link itself, which
// holds no document). A state file is only ever put in place by this program's atomic
// writes, so a link there is someone else's doing, and following it would let whoever
// placed it choose what the agent reads (a staged request, the pinned release).
Result<std::string> ReadBounded(const std::string& path);

// ReadBounded of a file that the user names (a permit, a profile), following links as
// any path a user gives does.
Result<std::string> ReadNamedBounded(const std::string& path);

// Replaces path with data in one step: a temporary ".kesto-<digits>" file beside it is
// written, flushed and renamed over it; missing directories are created with mode 0700.
Error AtomicWrite(const std::string& path, std::string_view data, uint32_t mode);

// AtomicWrite through the given file-system calls, so that tests can make any step fail.
Error AtomicWrite(const std::string& path, std::string_view data, uint32_t mode, platform::FileSystem& fs);

// One file of AtomicWriteAll: where it goes and its whole content.
struct FileWrite {
  std::string path;
  std::string data;
};

// At most this many temporary files of one AtomicWriteAll are open at once; a longer
// batch goes in groups of this many, each group whole before the next.
inline constexpr size_t kMaxWritesOpen = 64;

// AtomicWrite of several files, with the flushes that make them durable gathered: every
// temporary file is made and written first, then each flushed and closed, then each renamed
// over its path, and then each directory that received one is flushed once, so that a
// batch waits for the disk about once rather than once per file. Each file gets the result
// that AtomicWrite would give it, in the order given: a step that fails for one file (its
// temporary removed) leaves the others to go on, and a directory that cannot be made fails
// the files meant for it. When the call returns, every file that succeeded is as durable
// as AtomicWrite makes it.
std::vector<Error> AtomicWriteAll(std::span<const FileWrite> files, uint32_t mode, platform::FileSystem& fs);

// A new file for the user that appears under its name only once it is whole, mode 0600,
// given its name by Commit in a step that never replaces what is found there. Where the
// system has files without a name (FileSystem::CreateUnnamed) it is written as one, so a
// process killed part-way leaves nothing behind; elsewhere it is written as a temporary
// ".kesto-<digits>" file beside destination, which such a kill leaves. A NewFile
// destroyed before Commit leaves nothing either way. One NewFile belongs to one thread.
class NewFile {
 public:
  // Refuses a destination that exists (a link, even a dangling one, included) with the
  // error that creating it exclusively gives (ErrorKind::kAlreadyExists), then creates the
  // temporary file; an error of that creation is reported for destination.
  static Result<NewFile> Create(const std::string& destination,
                                platform::FileSystem& fs = platform::SystemFileSystem());
  ~NewFile();
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // The temporary file, open until Commit.
  const platform::File& file() const { return file_; }
  Error Write(std::string_view data) { return fs_->Write(file_, data); }
  // Flushes and closes the file and gives it its name: the "already exists" error when
  // the name was taken meanwhile. After success the file is the caller's.
  Error Commit();

 private:
  Error CommitUnnamed();
  NewFile(platform::FileSystem& fs, std::string destination, std::string directory, std::string temporary,
          platform::File file, bool unnamed)
      : fs_(&fs),
        destination_(std::move(destination)),
        directory_(std::move(directory)),
        temporary_(std::move(temporary)),
        file_(std::move(file)),
        unnamed_(unnamed) {}

  platform::FileSystem* fs_;
  std::string destination_;
  std::string directory_;
  std::string temporary_;  // empty once committed or moved from, or unnamed: nothing to remove
  platform::File file_;
  bool unnamed_ = false;  // made by CreateUnnamed: closing it unnamed discards it
};

// Decodes the state file at path (ReadBounded: a link is not followed).
template <typename T>
Error ReadJSON(const std::string& path, T& out) {
  auto bytes = ReadBounded(path);
  if (!bytes.ok()) return bytes.error();
  return json::Decode(*bytes, out);
}

// Decodes the file that the user names at path (ReadNamedBounded: links are followed).
template <typename T>
Error ReadNamedJSON(const std::string& path, T& out) {
  auto bytes = ReadNamedBounded(path);
  if (!bytes.ok()) return bytes.error();
  return json::Decode(*bytes, out);
}

// Two-space indented JSON plus one line break, mode 0600, refused before anything is
// written when larger than kMaxJSONBytes ("JSON file too large").
Error WriteJSONText(const std::string& path, std::string text);
// WriteJSONText through the given file-system calls.
Error WriteJSONText(const std::string& path, std::string text, platform::FileSystem& fs);
// WriteJSONText of several files as one AtomicWriteAll (mode 0600): one result per file, a
// text too large refused for its own file alone.
std::vector<Error> WriteJSONTextAll(std::vector<FileWrite> files, platform::FileSystem& fs);

template <typename T>
Error WriteJSON(const std::string& path, const T& value,
                platform::FileSystem& fs = platform::SystemFileSystem()) {
  auto text = json::Encode(value, json::Style::kIndented);
  if (!text.ok()) return text.error();
  return WriteJSONText(path, std::move(*text), fs);
}

}  // namespace kesto::secure
