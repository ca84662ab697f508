#include "commands/dispatch.h"

#include <array>
#include <utility>

#include "commands/agent.h"
#include "commands/integrity.h"
#include "commands/maintenance.h"
#include "commands/network.h"
#include "commands/scan.h"
#include "commands/update.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/path.h"
#include "scan/definitions.h"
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

cli::Outcome RunSetup(std::string_view command, std::span<const std::string> args,
                      const cli::Streams& streams) {
  return setup::RunSetup(command, args, streams);
}

}  // namespace

std::string InstalledStateNote(const std::string& data, const std::string& installed) {
  if (installed.empty() || data == installed) return "";
  auto info = platform::StatNoFollow(platform::JoinPath(installed, client::kConfigFile));
  if (info.ok()) {
    return "the installed state directory " + installed + " holds a configuration: add --data " + installed;
  }
  if (info.error().Is(ErrorKind::kNotFound)) return "";
  // Typically a user other than the service's owner: the directory is private to it.
  return "the installed state directory " + installed + " cannot be looked into (" + info.error().text() +
         "): run as its owner with --data " + installed;
}

Command Find(std::string_view name) {
  for (const auto& [served, command] : kCommands) {
    if (served == name) return command;
  }
  return nullptr;
}

cli::Outcome Dispatch(const cli::Invocation& inv) {
  auto opened = client::Client::Open(inv.options.data, scan::WithDefinitionUsers());
  if (!opened.ok()) {
    cli::Outcome failed{2, opened.error()};
    if (opened.error().IsNotFound()) {
      failed.note = InstalledStateNote(inv.options.data, platform::InstalledDataDirectory());
    }
    return failed;
  }
  const Command command = Find(inv.command);
  if (command == nullptr) return {2, Error::Message("unknown command")};
  const Invocation invocation{inv.command, inv.ctx, **opened, inv.options, inv.streams, inv.results};
  return command(invocation);
}

cli::Commands All() { return cli::Commands{Dispatch, RunSetup}; }

}  // namespace kesto::commands
