#include "commands/dispatch.h"

#include <array>
#include <utility>

#include "commands/agent.h"
#include "commands/integrity.h"
#include "commands/maintenance.h"
#include "commands/network.h"
#include "commands/scan.h"
#include "commands/update.h"
#include "setup/setup.h"

namespace kesto::commands {
namespace {

// In the order of cli::CommandNames(), which the usage message lists.
constexpr std::array<std::pair<std::string_view, Command>, 16> kCommands = {{
    {"update", UpdateCommand},
    {"status", StatusCommand},
    {"scan", ScanCommand},
    {"agent", AgentCommand},
    {"service", ServiceCommand},
    {"proxy", ProxyCommand},
    {"network-render", NetworkRenderCommand},
    {"network-apply", NetworkApplyCommand},
    {"download-update", DownloadUpdateCommand},
    {"verify-self", VerifySelfCommand},
    {"pin-installation", PinInstallationCommand},
    {"quarantine-list", QuarantineListCommand},
    {"restore", RestoreCommand},
    {"maintenance-verify", MaintenanceVerifyCommand},
    {"maintenance-request", MaintenanceRequestCommand},
    {"maintenance-confirm", MaintenanceConfirmCommand},
}};

cli::Outcome RunSetup(std::string_view command, std::span<const std::string> args, const cli::Streams& streams) {
  return setup::RunSetup(command, args, streams);
}

}  // namespace

Command Find(std::string_view name) {
  for (const auto& [served, command] : kCommands) {
    if (served == name) return command;
  }
  return nullptr;
}

cli::Outcome Dispatch(const cli::Invocation& inv) {
  auto opened = client::Client::Open(inv.options.data);
  if (!opened.ok()) return {2, opened.error()};
  const Command command = Find(inv.command);
  if (command == nullptr) return {2, Error::Message("unknown command")};
  const Invocation invocation{inv.command, inv.ctx, **opened, inv.options, inv.streams, inv.results};
  return command(invocation);
}

cli::Commands All() { return cli::Commands{Dispatch, RunSetup}; }

}  // namespace kesto::commands
