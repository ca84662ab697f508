#include "commands/agent.h"

#include "service/host.h"
#include "service/manager.h"

namespace kesto::commands {

agent::AgentOptions AgentOptionsFrom(const cli::Options& flags, std::ostream* records, std::ostream* log) {
  agent::AgentOptions options;
  options.scan.paths = flags.paths;
  options.scan.quarantine = flags.quarantine;
  options.scan.clamd = flags.clamd;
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
  const service::RunAgent run = [&inv, &options](const Context& ctx, const std::function<void()>& started) {
    agent::AgentSeams seams;
    seams.on_started = started;
    return agent::Run(ctx, inv.client, options, seams);
  };
  service::HostOutcome outcome = service::RunService(*manager, run);
  return {outcome.code, std::move(outcome.error)};
}

}  // namespace kesto::commands
