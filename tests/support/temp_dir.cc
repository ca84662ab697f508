/*
 * Makes a uniquely named directory under the system's temporary path, by one constructor on
 * Windows and another elsewhere, and deletes the tree in the destructor. Join and WriteFile work
 * on paths below it, while ReadFile takes any path. A directory that cannot be made, or a file
 * that cannot be written or opened, is reported as a test failure.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace kesto::testing {

#if defined(_WIN32)
// The C library has no mkdtemp: a random name, created exclusively (create_directory says
// false when it exists already), is the same thing.
TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "kesto-test-" << std::hex << random() << random();
    auto candidate = std::filesystem::temp_directory_path() / name.str();
    std::error_code ec;
    // An existing name or an error both give false here, so the loop goes on to a new random name.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary directory";
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kesto-test-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so path_ must be set after the call.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  // The error_code overloads keep failures from throwing, since an exception leaving a destructor
  // would end the program.
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because permissions follows them and would change a target outside this
    // tree. A directory is entered only at the next increment, so the rights added here already
    // help the walk itself.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return (path_ / name).string(); }

std::string TempDir::WriteFile(std::string_view name, std::string_view content) const {
  auto target = path_ / name;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << target;
  return target.string();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace kesto::testing
