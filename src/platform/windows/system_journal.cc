// Windows: the service's events already reach its own journal file and the management
// server, so the system journal takes every entry and keeps none.

#include "platform/system_journal.h"

namespace kesto::platform {
namespace {

class DiscardingJournal final : public SystemJournal {
 public:
  Error Send(std::span<const JournalField>) override { return Error(); }
};

}  // namespace

Result<std::unique_ptr<SystemJournal>> SystemJournal::Open() {
  return std::unique_ptr<SystemJournal>(std::make_unique<DiscardingJournal>());
}

}  // namespace kesto::platform
