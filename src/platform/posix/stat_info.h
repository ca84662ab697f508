#pragma once
// The conversion of a POSIX stat buffer into FileInfo, for callers that already hold one
// and need not ask the kernel again.

#include <sys/stat.h>

#include "platform/file.h"

namespace kesto::platform::posix {

FileInfo InfoFromStat(const struct stat& st);

}  // namespace kesto::platform::posix
