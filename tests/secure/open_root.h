#pragma once
// The ways of opening beneath a root and the tree they are tried on, shared by the portable
// cases of the confined open and the POSIX-only ones.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "secure/files.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "secure/internal/posix/open.h"
#endif

namespace kesto::secure::open_root {

// One way of opening beneath a root, as the tests exercise it.
struct Opener {
  const char* name;
  std::function<Result<platform::File>(const platform::File&, const std::string&)> open;
  bool strict;  // refuses every ".." and every link, also those that stay inside
};

#ifdef _WIN32
// Relative opens on directory handles, which refuse every ".." and every reparse point.
inline std::vector<Opener> Openers() { return {{"OpenRootRead", OpenRootRead, true}}; }
#else
inline void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

inline bool KernelHasOpenat2() {
  kesto::testing::TempDir dir;
  auto root = platform::OpenDirectory(dir.path().string());
  if (!root.ok()) return false;
  auto probe = posix::OpenBeneath(*root, "missing");
  return probe.ok() || probe.error().system_code() != ENOSYS;
}

// The public call, the kernel's openat2 where there is one, and the walk that serves
// without it.
inline std::vector<Opener> Openers() {
  std::vector<Opener> openers;
  const bool openat2 = KernelHasOpenat2();
  openers.push_back({"OpenRootRead", OpenRootRead, !openat2});
  if (openat2) openers.push_back({"openat2", posix::OpenBeneath, false});
  openers.push_back({"walk", posix::OpenBeneathByWalk, true});
  return openers;
}
#endif

// A root with a file, a subdirectory and, beside it, a file outside; on POSIX also links
// inside and out of it and a FIFO.
class OpenRootReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_path_ = dir_.Join("root");
    dir_.WriteFile("outside.txt", "outside");
    dir_.WriteFile("root/file.txt", "inside");
    dir_.WriteFile("root/sub/inner.txt", "inner");
    std::filesystem::create_directories(dir_.Join("root/sub/deeper"));
#ifndef _WIN32
    Symlink("file.txt", dir_.Join("root/link_in"));
    Symlink("../outside.txt", dir_.Join("root/link_out"));
    Symlink(dir_.Join("outside.txt"), dir_.Join("root/link_abs"));
    Symlink("../..", dir_.Join("root/sub/dir_out"));
    Symlink("deeper", dir_.Join("root/sub/dir_in"));
    ASSERT_EQ(::mkfifo(dir_.Join("root/fifo").c_str(), 0600), 0);
#endif
    auto root = platform::OpenDirectory(root_path_);
    ASSERT_TRUE(root.ok()) << root.error().text();
    root_ = std::move(*root);
  }

  kesto::testing::TempDir dir_;
  std::string root_path_;
  platform::File root_;
};

}  // namespace kesto::secure::open_root
