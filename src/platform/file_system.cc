/*
 * Answers questions about sizes, entry types and resolved paths through std::filesystem, and wraps
 * the file-system calls so that a chosen one can be made to fail. Each FaultFileSystem override
 * first passes through Enter, which logs the call, counts it, runs a hook and may return an
 * injected error; only when that is clear does the override call the base class. Faults, hooks and
 * counts are kept per operation in one instance, without locking. A fault or hook therefore has to
 * be set before the call it is meant for.
 */
#include "platform/file_system.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/path.h"

namespace kesto::platform {

bool HasZeroByte(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Portable: std::filesystem serves both platforms alike here.

Result<uint64_t> FileSystem::FileSize(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), ec);
  // On failure file_size returns the largest uintmax_t, so the size means nothing until ec has
  // been tested.
  if (ec) return Error::System(ec.value(), "stat", path);
  return static_cast<uint64_t>(size);
}

namespace {

EntryType TypeOfStatus(const std::filesystem::file_status& status) {
  switch (status.type()) {
    case std::filesystem::file_type::regular:
      return EntryType::kRegular;
    case std::filesystem::file_type::directory:
      return EntryType::kDirectory;
    case std::filesystem::file_type::symlink:
      return EntryType::kLink;
    default:
      // FIFOs, sockets and devices end up here.
      return EntryType::kOther;
  }
}

}  // namespace

Result<EntryType> FileSystem::TypeOf(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status =
      std::filesystem::symlink_status(std::filesystem::path(path), ec);
  // Tested before the status is mapped, since a not_found status would otherwise come out as
  // kOther.
  if (ec) return Error::System(ec.value(), "stat", path);
  return TypeOfStatus(status);
}

Result<std::string> FileSystem::PhysicalPath(const std::string& path) {
  if (HasZeroByte(path)) return ZeroByteError("resolve", path);
  std::error_code ec;
  // weakly_canonical lets the tail of the path be missing, where canonical would fail. With /a a
  // link to /b and no x inside, /a/x gives /b/x.
  const std::filesystem::path physical = std::filesystem::weakly_canonical(PathFromText(path), ec);
  if (ec) return Error::System(ec.value(), "resolve", path);
  return TextFromPath(physical);
}

// Several operations share a word, so an error text alone does not tell kList from
// kCreateExclusive; calls() does. With no default case, a compiler can warn when a new Op is left
// out.
std::string_view FaultFileSystem::Name(Op op) {
  switch (op) {
    case Op::kFileSize:
    case Op::kTypeOf:
      return "stat";
    case Op::kList:
      return "open";
    case Op::kPhysicalPath:
      return "resolve";
    case Op::kCreateDirectories:
      return "mkdir";
    case Op::kCreateExclusive:
      return "open";
    case Op::kSetMode:
      return "chmod";
    case Op::kWrite:
      return "write";
    case Op::kSync:
    case Op::kStartWriteback:
      return "sync";
    case Op::kClose:
      return "close";
    case Op::kRename:
    case Op::kRenameNoReplace:
      return "rename";
    case Op::kRemove:
      return "remove";
    case Op::kAppend:
      return "open";
    case Op::kSyncDirectory:
      return "sync";
    case Op::kCreateUnnamed:
      return "open";
    case Op::kLinkUnnamed:
      return "link";
  }
  return "?";
}

// Holds one fault per operation: a second Fail for the same op replaces the first. nth counts from
// the first call on this instance, not from this one, so after three writes the next write is nth
// 4, and an nth of 3 or less no longer fires.
void FaultFileSystem::Fail(Op op, int code, int nth) { faults_[op] = Fault{code, nth}; }

// Replaces an earlier hook for op; an empty function turns it off.
void FaultFileSystem::Before(Op op, std::function<void()> hook) { hooks_[op] = std::move(hook); }

Error FaultFileSystem::Enter(Op op, std::string_view subject) {
  calls_.push_back(op);
  // Taken before the hook runs, so a hook that calls the same operation does not shift this call's
  // number.
  int count = ++counts_[op];
  if (auto hook = hooks_.find(op); hook != hooks_.end() && hook->second) hook->second();
  // Looked up after the hook, which can thus still arm a fault for this very call. Only an exact
  // match fails: with nth 2, call 1 passes, call 2 fails and call 3 passes again.
  if (auto fault = faults_.find(op); fault != faults_.end() && fault->second.nth == count) {
    return Error::System(fault->second.code, Name(op), subject);
  }
  return Error();
}

Result<uint64_t> FaultFileSystem::FileSize(const std::string& path) {
  if (Error err = Enter(Op::kFileSize, path); !err.ok()) return err;
  // The qualified name bypasses virtual dispatch; a plain FileSize(path) would call this override
  // again without end.
  return FileSystem::FileSize(path);
}

Result<EntryType> FaultFileSystem::TypeOf(const std::string& path) {
  if (Error err = Enter(Op::kTypeOf, path); !err.ok()) return err;
  return FileSystem::TypeOf(path);
}

Result<std::vector<DirEntry>> FaultFileSystem::List(const std::string& path) {
  if (Error err = Enter(Op::kList, path); !err.ok()) return err;
  return FileSystem::List(path);
}

Result<std::string> FaultFileSystem::PhysicalPath(const std::string& path) {
  if (Error err = Enter(Op::kPhysicalPath, path); !err.ok()) return err;
  return FileSystem::PhysicalPath(path);
}

Error FaultFileSystem::CreateDirectories(const std::string& path, uint32_t mode) {
  if (Error err = Enter(Op::kCreateDirectories, path); !err.ok()) return err;
  return FileSystem::CreateDirectories(path, mode);
}

Result<File> FaultFileSystem::CreateExclusive(const std::string& path) {
  // Noted before Enter, so created() also holds paths whose creation failed, and a hook already
  // sees this one.
  created_.push_back(path);
  if (Error err = Enter(Op::kCreateExclusive, path); !err.ok()) return err;
  return FileSystem::CreateExclusive(path);
}

Error FaultFileSystem::SetMode(File& file, uint32_t mode) {
  if (Error err = Enter(Op::kSetMode, file.name()); !err.ok()) return err;
  return FileSystem::SetMode(file, mode);
}

Error FaultFileSystem::Write(File& file, std::string_view data) {
  if (Error err = Enter(Op::kWrite, file.name()); !err.ok()) return err;
  return FileSystem::Write(file, data);
}

Error FaultFileSystem::Sync(File& file) {
  if (Error err = Enter(Op::kSync, file.name()); !err.ok()) return err;
  return FileSystem::Sync(file);
}

Error FaultFileSystem::StartWriteback(File& file) {
  if (Error err = Enter(Op::kStartWriteback, file.name()); !err.ok()) return err;
  return FileSystem::StartWriteback(file);
}

Error FaultFileSystem::Close(File& file) {
  // The caller gets the injected error, whatever the real close reports.
  if (Error err = Enter(Op::kClose, file.name()); !err.ok()) {
    (void)FileSystem::Close(file);  // the descriptor is released all the same
    return err;
  }
  return FileSystem::Close(file);
}

Error FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  if (Error err = Enter(Op::kRename, from + " " + to); !err.ok()) return err;
  return FileSystem::Rename(from, to);
}

Error FaultFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (Error err = Enter(Op::kRenameNoReplace, from + " " + to); !err.ok()) return err;
  return FileSystem::RenameNoReplace(from, to);
}

Error FaultFileSystem::Remove(const std::string& path) {
  // Noted even when the removal then fails, so removed() lists attempts.
  removed_.push_back(path);
  if (Error err = Enter(Op::kRemove, path); !err.ok()) return err;
  return FileSystem::Remove(path);
}

Error FaultFileSystem::Append(const std::string& path, std::string_view data) {
  if (Error err = Enter(Op::kAppend, path); !err.ok()) return err;
  return FileSystem::Append(path, data);
}

Error FaultFileSystem::SyncDirectory(const std::string& path) {
  if (Error err = Enter(Op::kSyncDirectory, path); !err.ok()) return err;
  return FileSystem::SyncDirectory(path);
}

Result<File> FaultFileSystem::CreateUnnamed(const std::string& dir, const std::string& stand_in) {
  // The error names stand_in, not dir, and the path is not added to created().
  if (Error err = Enter(Op::kCreateUnnamed, stand_in); !err.ok()) return err;
  return FileSystem::CreateUnnamed(dir, stand_in);
}

Error FaultFileSystem::LinkUnnamed(File& file, const std::string& path) {
  if (Error err = Enter(Op::kLinkUnnamed, path); !err.ok()) return err;
  return FileSystem::LinkUnnamed(file, path);
}

}  // namespace kesto::platform
