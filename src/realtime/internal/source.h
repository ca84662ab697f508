#pragma once
// The platform's source of file events: fanotify on Linux (posix/fanotify.cc),
// ReadDirectoryChangesW on Windows (windows/directory_changes.cc). A source runs its own
// threads against the core and stops them in its destructor, after answering every
// program that waits.

#include <memory>

#include "base/result.h"
#include "realtime/internal/core.h"

namespace kesto::realtime {

class Source {
 public:
  virtual ~Source() = default;
};

// Starts watching core.options().roots. Records through core.Note once why programs are
// not held, where they cannot be; fails only when nothing can be watched. Sets the core's
// blocking flag.
Result<std::unique_ptr<Source>> StartSource(Core& core);

}  // namespace kesto::realtime
