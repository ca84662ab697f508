#include "platform/mounts.h"

#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kesto::platform {

namespace {

// By the names the mount table gives them.
constexpr std::array<std::string_view, 17> kPseudoTypes = {
    "proc", "sysfs",  "devtmpfs", "devpts",  "cgroup", "cgroup2",   "debugfs",  "tracefs", "securityfs",
    "bpf",  "pstore", "configfs", "fusectl", "mqueue", "hugetlbfs", "efivarfs", "autofs",
};

// By the magic numbers statfs gives, where the table cannot be read. devtmpfs reports
// tmpfs' number, which ordinary /tmp shares, so it is only recognised by the table.
constexpr std::array<long, 16> kPseudoMagics = {
    0x9fa0,                         // proc
    0x62656572,                     // sysfs
    0x1cd1,                         // devpts
    0x27e0eb,                       // cgroup
    0x63677270,                     // cgroup2
    0x64626720,                     // debugfs
    0x74726163,                     // tracefs
    0x73636673,                     // securityfs
    static_cast<long>(0xcafe4a11),  // bpf
    0x6165676c,                     // pstore
    0x62656570,                     // configfs
    0x65735543,                     // fusectl
    0x19800202,                     // mqueue
    static_cast<long>(0x958458f6),  // hugetlbfs
    static_cast<long>(0xde5e81e4),  // efivarfs
    0x0187,                         // autofs
};

}  // namespace

PseudoFileSystems PseudoFileSystems::Find() {
  PseudoFileSystems found;
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the device is
  // the third field, the type the first after the lone "-".
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return found;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, field;
    if (!(fields >> id >> parent >> device)) continue;
    while (fields >> field && field != "-") {
    }
    std::string type;
    if (!(fields >> type)) continue;
    if (std::find(kPseudoTypes.begin(), kPseudoTypes.end(), type) == kPseudoTypes.end()) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) continue;
    found.devices_.push_back(static_cast<uint64_t>(makedev(major, minor)));
  }
  found.from_table_ = true;
  return found;
}

bool KeepsChangeTimes(const std::string& path) {
  constexpr std::array<long, 7> kKeeping = {
      0xef53,                         // ext2, ext3, ext4
      0x58465342,                     // XFS
      static_cast<long>(0x9123683e),  // Btrfs
      0x01021994,                     // tmpfs
      static_cast<long>(0xf2f52010),  // F2FS
      0x2fc12fc1,                     // ZFS
      0x794c7630,                     // overlayfs
  };
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  return std::find(kKeeping.begin(), kKeeping.end(), static_cast<long>(fs.f_type)) != kKeeping.end();
}

bool PseudoFileSystems::Contains(const std::string& path, const FileInfo& info) const {
  if (from_table_) return std::find(devices_.begin(), devices_.end(), info.device) != devices_.end();
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;  // the listing reports what is wrong
  return std::find(kPseudoMagics.begin(), kPseudoMagics.end(), static_cast<long>(fs.f_type)) !=
         kPseudoMagics.end();
}

}  // namespace kesto::platform
