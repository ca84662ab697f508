#include "commands/maintenance.h"

namespace kesto::commands {
namespace {

// An empty --permit names no file; saying so beats the open error of an empty path.
Error NeedPermit(const Invocation& inv) {
  if (inv.options.permit.empty()) return Error::Message("--permit required");
  return Error();
}

}  // namespace

cli::Outcome MaintenanceRequestCommand(const Invocation& inv) {
  if (Error err = NeedPermit(inv); !err.ok()) return {2, err};
  auto id = inv.client.StageMaintenance(inv.options.permit, inv.options.action);
  if (!id.ok()) return {2, id.error()};
  // Staged already: the agent will take it whether or not the ID could be shown.
  return {0, inv.results.WriteLine(*id)};
}

cli::Outcome MaintenanceConfirmCommand(const Invocation& inv) {
  if (inv.options.request_id.size() != 64) return {2, Error::Message("request ID required")};
  if (Error err = NeedPermit(inv); !err.ok()) return {2, err};
  return cli::ExitFor(
      inv.client.ConfirmMaintenance(inv.options.permit, inv.options.action, inv.options.request_id));
}

cli::Outcome MaintenanceVerifyCommand(const Invocation& inv) {
  if (Error err = NeedPermit(inv); !err.ok()) return {2, err};
  return cli::ExitFor(inv.client.ConsumeMaintenance(inv.options.permit, inv.options.action));
}

}  // namespace kesto::commands
