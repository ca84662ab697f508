#pragma once
// The operating system's own log, where administrators look first: on Linux the systemd
// journal (through libsystemd, loaded only when a service opens it, like the service's
// other systemd calls); on Windows a journal that takes every entry and keeps none, since
// there the service's events already reach its journal file and the management server.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kesto::platform {

// One field of an entry: an upper-case journal field name (MESSAGE, PRIORITY,
// KESTO_TYPE, ...) and its value, which may hold any bytes.
struct JournalField {
  std::string_view name;
  std::string value;
};

class SystemJournal {
 public:
  // The system's journal. Fails when it cannot be reached at all (on Linux: libsystemd is
  // missing), with the loader's words.
  static Result<std::unique_ptr<SystemJournal>> Open();

  virtual ~SystemJournal() = default;

  // Sends one entry. May be called from any thread at once.
  virtual Error Send(std::span<const JournalField> fields) = 0;
};

}  // namespace kesto::platform
