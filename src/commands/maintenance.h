#pragma once
// The maintenance permit commands: `maintenance-request` stages a permit for the running
// agent and prints the request ID, `maintenance-confirm` proves that the agent consumed
// that request, `maintenance-verify` consumes a permit in this process.

#include "cli/app.h"

namespace kesto::commands {

cli::Outcome MaintenanceRequestCommand(const cli::Invocation& inv);
cli::Outcome MaintenanceConfirmCommand(const cli::Invocation& inv);
cli::Outcome MaintenanceVerifyCommand(const cli::Invocation& inv);

}  // namespace kesto::commands
