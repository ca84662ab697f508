#include "commands/agent.h"

#include "agent/journal.h"
#include "platform/system_journal.h"
#include "service/host.h"
#include "service/manager.h"

namespace kesto::commands {

agent::AgentOptions AgentOptionsFrom(const cli::Options& flags, std::ostream* records, std::ostream* log) {
  agent::AgentOptions options;
  options.scan.paths = flags.paths;
  options.scan.quarantine = flags.quarantine;
  options.scan.clamd = flags.clamd;
  options.scan.excludes = flags.excludes;
  options.scan.output = records;
  options.scan_interval = flags.interval;
  options.update_interval = flags.update_interval;
  options.proxy_listen = flags.listen;
  options.apply_network = flags.apply_network;
  options.require_signed_binary = flags.require_signed_binary;
  options.on_access = flags.on_access;
  options.log = log;
  return options;
}

cli::Outcome AgentCommand(const Invocation& inv) {
  const agent::AgentOptions options = AgentOptionsFrom(inv.options, &inv.streams.out, &inv.streams.err);
  return cli::ExitFor(agent::Run(inv.ctx, inv.client, options));
}

cli::Outcome ServiceCommand(const Invocation& inv) {
  const agent::AgentOptions options = AgentOptionsFrom(inv.options, nullptr, nullptr);
  auto manager = service::PlatformManager(inv.ctx);
  // Runs only once the manager has started the service: under systemd, every event the
  // process records (the scan's detections included) is also copied to the system journal,
  // where administrators look, and the status line follows every outcome.
  const service::RunAgent run = [&inv, &options](const Context& ctx, const service::AgentHooks& hooks) {
    auto journal = platform::SystemJournal::Open();
    if (journal.ok()) inv.client.ObserveEvents(agent::JournalObserver(**journal));
    agent::AgentSeams seams;
    seams.on_started = hooks.started;
    seams.on_status = [&hooks](const std::string& line) { hooks.status(line); };
    Error result = agent::Run(ctx, inv.client, options, seams);
    inv.client.ObserveEvents(nullptr);  // before the journal it writes to goes
    return result;
  };
  service::HostOutcome outcome = service::RunService(*manager, run);
  return {outcome.code, std::move(outcome.error)};
}

}  // namespace kesto::commands
