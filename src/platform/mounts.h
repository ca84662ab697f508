#pragma once
// Which directories belong to pseudo file systems: those that show the kernel's own
// objects (processes, devices, control groups, tracing, firmware variables...) as files.
// Reading them gives no stored content to examine, some of their files block or change
// the system when opened, and a walk of /proc or /sys alone meets tens of thousands of
// unreadable entries. A walk leaves such a directory out. Linux in posix/ (the mount table
// by device, or the file system's magic number where /proc is not mounted); Windows has no
// such file systems and says no.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace kesto::platform {

// Whether the file system holding path keeps a change time of its own that moves on every
// write and that no call sets back (ext2/3/4, XFS, Btrfs, tmpfs, F2FS, ZFS, overlayfs on
// Linux; NTFS and ReFS on Windows). FAT and exFAT derive theirs from the modification time,
// so a file changed with its modification time put back would look unchanged there. False
// when it cannot be told.
bool KeepsChangeTimes(const std::string& path);

class PseudoFileSystems {
 public:
  // The pseudo file systems mounted at this moment. Immutable once made; Contains may be
  // called from any number of threads at once.
  static PseudoFileSystems Find();

  // Whether the directory at path, whose metadata is info, lies on a pseudo file system.
  bool Contains(const std::string& path, const FileInfo& info) const;

 private:
  bool from_table_ = false;        // the devices below came from the mount table
  std::vector<uint64_t> devices_;  // the devices of the pseudo file systems' mounts
};

}  // namespace kesto::platform
