#include "cli/console.h"

namespace kesto::cli {

// POSIX streams carry bytes unchanged, and terminals take UTF-8.
struct StandardStreams::Consoles {};

StandardStreams::StandardStreams() = default;
StandardStreams::~StandardStreams() = default;

}  // namespace kesto::cli
