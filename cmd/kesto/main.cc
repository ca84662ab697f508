// kesto: the administrator's command-line tool, the agent, the Windows service and the
// guided setup in one executable.

#include <iostream>

#include "cli/app.h"
#include "cli/args.h"
#include "client/client.h"
#include "commands/agent.h"
#include "commands/integrity.h"
#include "commands/maintenance.h"
#include "network/commands.h"
#include "scan/commands.h"
#include "setup/setup.h"

int main(int argc, char** argv) {
  using namespace kesto;

  // Each subsystem plugs its command in here as it is built; the rest answer
  // "not implemented yet".
  cli::Commands commands = cli::PendingCommands();
  // update: fetch, check and store definitions; one line with the four counts. Writing
  // that line can fail after the update took effect: the error is shown, the code stays 0.
  commands.operations["update"] = [](const cli::Invocation& inv) {
    auto accepted = inv.client.Update(inv.ctx);
    if (!accepted.ok()) return cli::Outcome{2, accepted.error()};
    return cli::Outcome{0, inv.results.Write(client::Summarize(*accepted))};
  };

  // The network commands take the client's cached definitions and, for the proxy, its
  // event journal.
  const auto definitions_of = [](const cli::Invocation& inv) -> network::LoadDefinitions {
    return [&client = inv.client](bool allow_expired, model::Definitions& out) {
      return client.Definitions(allow_expired, out);
    };
  };
  // proxy: the filtering proxy on --listen until interrupted; refusals become events.
  commands.operations["proxy"] = [=](const cli::Invocation& inv) {
    const network::RecordEvent record = [&client = inv.client](const model::Event& event) {
      return client.Event(event);
    };
    return cli::ExitFor(
        network::ProxyCommand(inv.ctx, inv.options.listen, definitions_of(inv), record, inv.streams.err));
  };
  // network-render: the nftables rule set of the blocked networks on standard output.
  commands.operations["network-render"] = [=](const cli::Invocation& inv) {
    return cli::ExitFor(network::RenderCommand(definitions_of(inv), inv.streams.out));
  };
  // network-apply: the blocked networks as Windows Firewall rules.
  commands.operations["network-apply"] = [=](const cli::Invocation& inv) {
    return cli::ExitFor(network::ApplyCommand(inv.ctx, definitions_of(inv)));
  };

  // scan: the explicit --path roots with the engine (and --clamd), records as it goes,
  // then the summary; quarantine-list and restore: the vault under --data.
  commands.operations["scan"] = scan::ScanCommand;
  commands.operations["quarantine-list"] = scan::QuarantineListCommand;
  commands.operations["restore"] = scan::RestoreCommand;

  // The installation itself: verified release downloads, the executable against its
  // signed release, and maintenance permits.
  commands.operations["download-update"] = kesto::commands::DownloadUpdateCommand;
  commands.operations["verify-self"] = kesto::commands::VerifySelfCommand;
  commands.operations["pin-installation"] = kesto::commands::PinInstallationCommand;
  commands.operations["status"] = kesto::commands::StatusCommand;
  commands.operations["maintenance-request"] = kesto::commands::MaintenanceRequestCommand;
  commands.operations["maintenance-confirm"] = kesto::commands::MaintenanceConfirmCommand;
  commands.operations["maintenance-verify"] = kesto::commands::MaintenanceVerifyCommand;

  // agent: the long-running loop in a console; scan records on standard output, the log
  // on standard error.
  commands.operations["agent"] = kesto::commands::AgentCommand;
  // service: the same loop as the system service, under the platform's service manager.
  commands.operations["service"] = kesto::commands::ServiceCommand;

  // setup, prepare-uninstall, authorize-uninstall: their own flags, no client needed.
  commands.setup = [](std::string_view command, std::span<const std::string> rest, const cli::Streams& streams) {
    return setup::RunSetup(command, rest, streams);
  };

  const std::vector<std::string> args = cli::ProgramArguments(argc, argv);
  const cli::Streams streams{std::cout, std::cerr};
  const cli::Outcome outcome = cli::Run(args, streams, commands);
  std::cout.flush();
  if (!outcome.error.ok()) std::cerr << outcome.error.text() << '\n' << std::flush;
  return outcome.code;
}
