#pragma once
// The file-system calls that the product makes (an all-or-nothing replacement of a file,
// the event journal and its spool, the vault's and the caches' listings) behind one interface. Production
// code uses SystemFileSystem(); tests substitute FaultFileSystem to make any single step fail or to stop the
// process at a chosen step, which permission bits cannot do for a process running as root.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file.h"

namespace kesto::platform {

// True when path contains a zero byte, which no system call can express.
bool HasZeroByte(std::string_view path);

// The error that op on path gives when the name is taken (ErrorKind::kAlreadyExists).
Error ExistsError(std::string_view op, const std::string& path);

// The error that op on path gives when path holds a zero byte (the system's invalid
// argument), which no system call can be handed without cutting the path short.
Error ZeroByteError(std::string_view op, const std::string& path);

// What a directory entry is, a link not followed.
enum class EntryType { kRegular, kDirectory, kLink, kOther };

struct DirEntry {
  std::string name;                    // the entry's name alone
  EntryType type = EntryType::kOther;  // kOther also when it could not be told
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The size of the file at path, a link followed. Errors: the system's, as "stat <path>",
  // a missing file (IsNotFound) among them.
  virtual Result<uint64_t> FileSize(const std::string& path);
  // What is at path itself, a link not followed. Errors as FileSize's.
  virtual Result<EntryType> TypeOf(const std::string& path);
  // The entries of the directory at path, in no particular order, each typed from the
  // directory's own records (asked of the system only where the directory does not say),
  // so that a listing costs no call per entry. Errors: the system's, as "open <path>" when
  // it cannot be opened and "read <path>" when listing it fails.
  virtual Result<std::vector<DirEntry>> List(const std::string& path);
  // path with every link in the part of it that exists resolved and the rest appended as
  // it is, "." and ".." folded: the name the system itself reports the file by. Errors:
  // the system's, as "resolve <path>".
  virtual Result<std::string> PhysicalPath(const std::string& path);

  // Creates path and every missing parent with mode; an existing directory is fine, an
  // existing non-directory is an error.
  virtual Error CreateDirectories(const std::string& path, uint32_t mode);
  // Creates a file that must not exist yet, opened for writing, mode 0600; fails with an
  // ErrorKind::kAlreadyExists error when the name is taken, and never follows a link.
  virtual Result<File> CreateExclusive(const std::string& path);
  // Sets the permission bits of the open file (on Windows only owner-write has an effect).
  virtual Error SetMode(File& file, uint32_t mode);
  virtual Error Write(File& file, std::string_view data);
  virtual Error Sync(File& file);
  // Starts writing the file's data to its device without waiting for it, so that the
  // Syncs of several files that follow wait for the disk together rather than one after
  // another (Linux; elsewhere nothing). Only a head start: Sync is still what makes the
  // data durable, and a failure here changes nothing a caller relies on.
  virtual Error StartWriteback(File& file);
  virtual Error Close(File& file);
  // Renames from to to, replacing an existing file in one step.
  virtual Error Rename(const std::string& from, const std::string& to);
  // Renames from to to in one step only while nothing is at to (a link, even a dangling
  // one, counts): an ErrorKind::kAlreadyExists error otherwise, and nothing moves.
  // Where a file system has no such rename, to becomes a second link to from, which fails
  // the same way, and from is then removed.
  virtual Error RenameNoReplace(const std::string& from, const std::string& to);
  virtual Error Remove(const std::string& path);
  // Opens path for appending (created with mode 0600 when missing), writes data with one
  // write and closes it, so that processes sharing the file never interleave what they
  // append. A symbolic link (on Windows any reparse point) at path is refused, never
  // followed, and a dangling one creates nothing. Errors: the system's, for the open, the
  // write or the close.
  //
  // The file is kept ending in a whole line: a short write (a full file system) is taken
  // back where the platform allows it and nothing was appended after it (not on Windows),
  // and an append to a file that ends inside a line starts with a line feed of its own, so
  // that a fragment left behind never swallows the next line.
  virtual Error Append(const std::string& path, std::string_view data);
  // Creates a file for writing (mode 0600) that has no name of its own until LinkUnnamed
  // gives it one, and that the system discards when it is closed or its process ends,
  // however it ends: a write killed part-way then leaves nothing behind. Linux makes it in
  // dir with no name at all (O_TMPFILE); Windows makes it as stand_in, a new name in dir,
  // marked for deletion at once. Where neither can be had (another system, a file system
  // without unnamed files) an error, and the caller uses a named temporary file instead.
  virtual Result<File> CreateUnnamed(const std::string& dir, const std::string& stand_in);
  // Gives the file from CreateUnnamed the name path, only while nothing is there (an
  // ErrorKind::kAlreadyExists error otherwise; the file stays unnamed). On Windows a kill
  // between the two steps of this call can leave the stand-in name behind.
  virtual Error LinkUnnamed(File& file, const std::string& path);
  // Flushes a directory's entries to stable storage (a no-op where the platform has none).
  virtual Error SyncDirectory(const std::string& path);
};

// The real calls. Stateless; safe from any thread.
FileSystem& SystemFileSystem();

// Makes path, with its missing parents, the private directory of the system's
// administrators, the state directory's counterpart of mode 0700 wherever it lies. On
// Windows path gets a protected access list (nothing inherited from its parent, so that
// %ProgramData%'s read access for every local user does not reach it) granting full
// control to SYSTEM and the Administrators group only, inherited by everything inside;
// an existing directory gets it too. On POSIX a missing directory is created with mode
// 0700, and an existing one is left as it is.
Error MakePrivateDirectory(const std::string& path);

// The real calls, with failures and hooks injected per operation. For tests; one instance
// belongs to one thread.
class FaultFileSystem : public FileSystem {
 public:
  enum class Op {
    kFileSize,
    kTypeOf,
    kList,
    kPhysicalPath,
    kCreateDirectories,
    kCreateExclusive,
    kSetMode,
    kWrite,
    kSync,
    kStartWriteback,
    kClose,
    kRename,
    kRenameNoReplace,
    kRemove,
    kAppend,
    kSyncDirectory,
    kCreateUnnamed,
    kLinkUnnamed
  };

  // The nth call (counting from 1) of op fails with the system error code; the real call is
  // not made, except that a failing Close still releases the descriptor.
  void Fail(Op op, int code, int nth = 1);
  // Runs hook just before every call of op (for example to end the process there).
  void Before(Op op, std::function<void()> hook);
  // The operations called so far, in order.
  const std::vector<Op>& calls() const { return calls_; }
  // The paths given to CreateExclusive and Remove, in order.
  const std::vector<std::string>& created() const { return created_; }
  const std::vector<std::string>& removed() const { return removed_; }

  Result<uint64_t> FileSize(const std::string& path) override;
  Result<EntryType> TypeOf(const std::string& path) override;
  Result<std::vector<DirEntry>> List(const std::string& path) override;
  Result<std::string> PhysicalPath(const std::string& path) override;
  Error CreateDirectories(const std::string& path, uint32_t mode) override;
  Result<File> CreateExclusive(const std::string& path) override;
  Error SetMode(File& file, uint32_t mode) override;
  Error Write(File& file, std::string_view data) override;
  Error Sync(File& file) override;
  Error StartWriteback(File& file) override;
  Error Close(File& file) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error RenameNoReplace(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error Append(const std::string& path, std::string_view data) override;
  Error SyncDirectory(const std::string& path) override;
  Result<File> CreateUnnamed(const std::string& dir, const std::string& stand_in) override;
  Error LinkUnnamed(File& file, const std::string& path) override;

  static std::string_view Name(Op op);

 private:
  // Records the call, runs its hook and returns the injected error, if any.
  Error Enter(Op op, std::string_view subject);

  struct Fault {
    int code = 0;
    int nth = 0;
  };
  std::map<Op, Fault> faults_;
  std::map<Op, std::function<void()>> hooks_;
  std::map<Op, int> counts_;
  std::vector<Op> calls_;
  std::vector<std::string> created_;
  std::vector<std::string> removed_;
};

}  // namespace kesto::platform
