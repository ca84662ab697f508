#pragma once
// `update`: fetches, checks and stores the definitions; one line with the four counts.

#include "commands/command.h"

namespace kesto::commands {

// Exit code 2 with the update's error. Writing the counts can fail after the update took
// effect: the error is shown, the code stays 0.
cli::Outcome UpdateCommand(const Invocation& inv);

}  // namespace kesto::commands
