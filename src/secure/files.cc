#include "secure/files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "platform/file_system.h"
#include "secure/crypto.h"

namespace kesto::secure {

namespace {

bool IsSeparator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The directory that holds path and the prefix that names a sibling of path in it: the
// text up to and including the last separator ("" and "." when there is none).
struct Location {
  std::string directory;
  std::string prefix;
};

Location Locate(const std::string& path) {
  size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == 0) return {".", ""};
  std::string prefix = path.substr(0, cut);
  size_t end = cut;
  while (end > 1 && IsSeparator(path[end - 1])) --end;  // "/" stays "/"
#if defined(_WIN32)
  if (end == 2 && path[1] == ':') ++end;  // "C:\" stays "C:\"
#endif
  return {path.substr(0, end), std::move(prefix)};
}

// A temporary ".kesto-<digits>" file beside the path that where describes, under a name
// that did not exist: the exclusive create is what guarantees it.
struct Temporary {
  std::string path;
  platform::File file;
};

Result<Temporary> CreateTemporary(const Location& where, platform::FileSystem& fs) {
  std::string temporary;
  Result<platform::File> created = Error::Message("no temporary name");
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto digits = RandomDigits();
    if (!digits.ok()) return digits.error();
    temporary = where.prefix + ".kesto-" + *digits;
    created = fs.CreateExclusive(temporary);
    if (created.ok() || !created.error().Is(ErrorKind::kAlreadyExists)) break;
  }
  if (!created.ok()) return created.error();
  return Temporary{std::move(temporary), std::move(*created)};
}

}  // namespace

Result<std::string> RandomBytes(size_t size) {
  std::string bytes(size, '\0');
  if (!crypto::RandomBytes(bytes.data(), size)) {
    return Error::Message("secure random source failed");
  }
  return bytes;
}

Result<std::string> RandomDigits() {
  auto bytes = RandomBytes(8);
  if (!bytes.ok()) return bytes.error();
  uint64_t value = 0;
  for (char b : *bytes) value = (value << 8) | static_cast<unsigned char>(b);
  return std::to_string(value);
}

namespace {

const Error& TooLarge() {
  static const Error err = Error::Message("JSON file too large");
  return err;
}

}  // namespace

Result<std::string> Random() {
  auto bytes = RandomBytes(32);
  if (!bytes.ok()) return bytes.error();
  return HexLower(*bytes);
}

std::string Hash(std::string_view s) {
  crypto::Sha256Digest digest;
  if (!crypto::Sha256(s, digest)) {
    // SHA-256 over memory cannot fail unless the library is broken; do not hand out a
    // digest that compares equal to something by accident.
    std::fputs("kesto: fatal: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return HexLower(std::span<const unsigned char>(digest));
}

namespace {

Result<std::string> ReadLimited(platform::File& file) {
  constexpr size_t kLimit = kMaxJSONBytes + 1;
  // The size is only a hint for the first allocation; the file may change while it is read.
  size_t hint = 64 * 1024;
  if (auto info = file.Stat(); info.ok() && info->regular && info->size > 0) {
    hint = std::min(kLimit, static_cast<size_t>(info->size) + 1);
  }
  std::string data;
  size_t used = 0;
  while (used < kLimit) {
    if (data.size() == used) data.resize(std::min(kLimit, std::max(hint, 2 * used)));
    auto n = file.Read(data.data() + used, data.size() - used);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    used += *n;
  }
  data.resize(used);
  if (used > kMaxJSONBytes) return TooLarge();
  return data;
}

}  // namespace

Result<std::string> ReadBounded(const std::string& path) {
  auto file = OpenRead(path);
  if (!file.ok()) return file.error();
  return ReadLimited(*file);
}

Result<std::string> ReadNamedBounded(const std::string& path) {
  auto file = platform::OpenForRead(path);
  if (!file.ok()) return file.error();
  return ReadLimited(*file);
}

Error AtomicWrite(const std::string& path, std::string_view data, uint32_t mode) {
  return AtomicWrite(path, data, mode, platform::SystemFileSystem());
}

Error AtomicWrite(const std::string& path, std::string_view data, uint32_t mode, platform::FileSystem& fs) {
  // One file is a batch of one: the same steps in the same order.
  const FileWrite file{path, std::string(data)};
  return AtomicWriteAll(std::span(&file, 1), mode, fs).front();
}

namespace {

// A file of an AtomicWriteAll group on its way: its temporary, open until flushed.
struct Staged {
  size_t index;  // in the batch
  std::string temporary;
  platform::File file;
};

// One group of AtomicWriteAll (at most kMaxWritesOpen files), whose directories exist.
// results holds the batch's; only the group's files are written.
void WriteGroup(std::span<const FileWrite> files, std::span<const size_t> group,
                std::span<const Location> where, uint32_t mode, platform::FileSystem& fs,
                std::vector<Error>& results) {
  std::vector<Staged> staged;
  staged.reserve(group.size());
  for (const size_t index : group) {
    auto created = CreateTemporary(where[index], fs);
    if (!created.ok()) {
      results[index] = created.error();
      continue;
    }
    Staged file{index, std::move(created->path), std::move(created->file)};
    Error step = fs.SetMode(file.file, mode);
    if (step.ok()) step = fs.Write(file.file, files[index].data);
    if (!step.ok()) {
      (void)fs.Close(file.file);
      (void)fs.Remove(file.temporary);
      results[index] = step;
      continue;
    }
    // With more files to flush, each one's data sets off for the disk now, so that the
    // flushes below wait for all of them together rather than for each in turn.
    if (group.size() > 1) (void)fs.StartWriteback(file.file);
    staged.push_back(std::move(file));
  }

  // Flushed only once every file is written.
  std::vector<Staged> flushed;
  flushed.reserve(staged.size());
  for (Staged& file : staged) {
    const Error synced = fs.Sync(file.file);
    const Error closed = fs.Close(file.file);
    if (!synced.ok() || !closed.ok()) {
      (void)fs.Remove(file.temporary);
      results[file.index] = synced.ok() ? closed : synced;
      continue;
    }
    flushed.push_back(std::move(file));
  }

  std::vector<std::string> directories;  // that received a file, each once
  for (Staged& file : flushed) {
    if (Error err = fs.Rename(file.temporary, files[file.index].path); !err.ok()) {
      (void)fs.Remove(file.temporary);
      results[file.index] = err;
      file.temporary.clear();
      continue;
    }
    const std::string& directory = where[file.index].directory;
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }
  // Makes the renames themselves durable. Nothing is lost when this fails: the new content
  // is in place either way, so the results stay successes.
  for (const std::string& directory : directories) (void)fs.SyncDirectory(directory);
  // The temporary names are let go on this way out too. After the rename there is nothing
  // under them, so the removals fail harmlessly; 64 random bits keep another writer from
  // having picked the same name in the meantime.
  for (const Staged& file : flushed) {
    if (!file.temporary.empty()) (void)fs.Remove(file.temporary);
  }
}

}  // namespace

std::vector<Error> AtomicWriteAll(std::span<const FileWrite> files, uint32_t mode, platform::FileSystem& fs) {
  std::vector<Error> results(files.size());
  std::vector<Location> where;
  where.reserve(files.size());
  for (const FileWrite& file : files) where.push_back(Locate(file.path));

  // Each directory is made once; one that cannot be fails every file meant for it.
  std::vector<std::pair<std::string, Error>> made;
  std::vector<size_t> ready;
  for (size_t i = 0; i < files.size(); ++i) {
    auto found = std::find_if(made.begin(), made.end(),
                              [&](const auto& directory) { return directory.first == where[i].directory; });
    if (found == made.end()) {
      made.emplace_back(where[i].directory, fs.CreateDirectories(where[i].directory, 0700));
      found = made.end() - 1;
    }
    if (!found->second.ok()) {
      results[i] = found->second;
      continue;
    }
    ready.push_back(i);
  }
  for (size_t begin = 0; begin < ready.size(); begin += kMaxWritesOpen) {
    const size_t count = std::min(kMaxWritesOpen, ready.size() - begin);
    WriteGroup(files, std::span(ready).subspan(begin, count), where, mode, fs, results);
  }
  return results;
}

Result<NewFile> NewFile::Create(const std::string& destination, platform::FileSystem& fs) {
  // The name is looked at first so that a taken one is refused before any work is done;
  // the rename at Commit is what guarantees it is never replaced.
  if (platform::StatNoFollow(destination).ok()) return platform::ExistsError("open", destination);
  const Location where = Locate(destination);
  auto digits = RandomDigits();
  if (!digits.ok()) return digits.error();
  if (auto unnamed = fs.CreateUnnamed(where.directory, where.prefix + ".kesto-" + *digits); unnamed.ok()) {
    return NewFile(fs, destination, where.directory, std::string(), std::move(*unnamed), true);
  }
  // No unnamed file here: a named temporary, which only a killed process leaves behind.
  auto created = CreateTemporary(where, fs);
  if (!created.ok()) {
    // The directory refused the file; that is the destination's failure, told as such.
    const int code = created.error().system_code();
    return code != 0 ? Error::System(code, "open", destination) : created.error();
  }
  return NewFile(fs, destination, where.directory, std::move(created->path), std::move(created->file), false);
}

NewFile::NewFile(NewFile&& other) noexcept
    : fs_(other.fs_),
      destination_(std::move(other.destination_)),
      directory_(std::move(other.directory_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      file_(std::move(other.file_)),
      unnamed_(std::exchange(other.unnamed_, false)) {}

NewFile::~NewFile() {
  if (temporary_.empty()) return;
  if (file_.valid()) static_cast<void>(fs_->Close(file_));  // closed first, as Windows requires
  static_cast<void>(fs_->Remove(temporary_));
}

Error NewFile::Commit() {
  if (unnamed_) return CommitUnnamed();
  const Error synced = fs_->Sync(file_);
  const Error closed = fs_->Close(file_);
  if (!synced.ok()) return synced;
  if (!closed.ok()) return closed;
  if (Error err = fs_->RenameNoReplace(temporary_, destination_); !err.ok()) return err;
  temporary_.clear();
  // Makes the new name durable; the file is in place either way.
  static_cast<void>(fs_->SyncDirectory(directory_));
  return Error();
}

// An unnamed file is named while it is open (closed, it would be gone) and closed after.
// A close that fails then takes the name away again: the caller is told the file did not
// come to be, and nothing stands under its name.
Error NewFile::CommitUnnamed() {
  if (Error err = fs_->Sync(file_); !err.ok()) return err;
  if (Error err = fs_->LinkUnnamed(file_, destination_); !err.ok()) return err;
  unnamed_ = false;
  if (Error err = fs_->Close(file_); !err.ok()) {
    static_cast<void>(fs_->Remove(destination_));
    return err;
  }
  static_cast<void>(fs_->SyncDirectory(directory_));
  return Error();
}

Error WriteJSONText(const std::string& path, std::string text) {
  return WriteJSONText(path, std::move(text), platform::SystemFileSystem());
}

Error WriteJSONText(const std::string& path, std::string text, platform::FileSystem& fs) {
  std::vector<FileWrite> file;
  file.push_back(FileWrite{path, std::move(text)});
  return WriteJSONTextAll(std::move(file), fs).front();
}

std::vector<Error> WriteJSONTextAll(std::vector<FileWrite> files, platform::FileSystem& fs) {
  std::vector<Error> results(files.size());
  // The files that fit, written as one batch; a refused one is never begun.
  std::vector<FileWrite> fitting;
  std::vector<size_t> fitting_index;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].data.size() + 1 > kMaxJSONBytes) {
      results[i] = TooLarge();
      continue;
    }
    files[i].data.push_back('\n');
    fitting.push_back(std::move(files[i]));
    fitting_index.push_back(i);
  }
  std::vector<Error> written = AtomicWriteAll(fitting, 0600, fs);
  for (size_t i = 0; i < written.size(); ++i) results[fitting_index[i]] = std::move(written[i]);
  return results;
}

}  // namespace kesto::secure
