#pragma once
// The two ways a confined open is carried out on POSIX systems, exposed so that tests can
// exercise both whatever the running kernel offers.

#include <string>

#include "base/result.h"
#include "platform/file.h"

namespace kesto::secure::posix {

// openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS: ".." and links on the way are
// followed as long as they stay beneath root; a link in the last component is never
// followed (O_NOFOLLOW, as for OpenRead). ENOSYS (as the error's system code) where the
// kernel, or this build, lacks the call.
Result<platform::File> OpenBeneath(const platform::File& root, const std::string& path);

// A walk one component at a time with openat and O_NOFOLLOW: stricter than OpenBeneath,
// it refuses every ".." and every symbolic link on the way, not only those that lead out.
// Absolute paths are refused with EXDEV, as openat2 does.
Result<platform::File> OpenBeneathByWalk(const platform::File& root, const std::string& path);

}  // namespace kesto::secure::posix
