#pragma once
// The running program itself: the path of its executable image as the operating system
// reports it, and the names under which a release manifest lists this build's executable.

#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto::platform {

// The operating system and architecture that a release manifest names for this build's
// executable, compared byte for byte. A release may carry executables for several
// platforms; each build only ever accepts or measures itself against its own.
#if defined(_WIN32)
inline constexpr std::string_view kArtifactOS = "windows";
#else
inline constexpr std::string_view kArtifactOS = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArtifactArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArtifactArch = "arm64";
#else
#error "no release architecture name for this target"
#endif

// The absolute path of the running executable (the process's image, not argv[0]), with
// no length limit. Errors are the system's, for the query.
Result<std::string> ExecutablePath();

// Where an installed agent keeps its private state unless told otherwise. On Windows
// %ProgramData%\Kesto (C:\ProgramData\Kesto when ProgramData is unset or empty); elsewhere
// $ProgramData/Kesto when that variable is set and not empty, /var/lib/kesto otherwise.
// Never a relative path, so it does not depend on where a command was typed.
std::string InstalledDataDirectory();

}  // namespace kesto::platform
