#pragma once
// The maintenance permit commands: `maintenance-request` stages a permit for the running
// agent and prints the request ID, `maintenance-confirm` proves that the agent consumed
// that request, `maintenance-verify` consumes a permit in this process.

#include "commands/command.h"

namespace kesto::commands {

cli::Outcome MaintenanceRequestCommand(const Invocation& inv);
cli::Outcome MaintenanceConfirmCommand(const Invocation& inv);
cli::Outcome MaintenanceVerifyCommand(const Invocation& inv);

}  // namespace kesto::commands
