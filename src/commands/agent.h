#pragma once
// `agent`: the agent in a console, until an interrupt or terminate signal or an authorised
// maintenance request. Scan records go to standard output, log lines to standard error.

#include "agent/agent.h"
#include "commands/command.h"

namespace kesto::commands {

// The agent's options from the shared flags: --path (every one, in order), --quarantine,
// --clamd, --interval, --update-interval, --listen, --apply-network and
// --require-signed-binary; scan records and log lines go where the caller says.
agent::AgentOptions AgentOptionsFrom(const cli::Options& flags, std::ostream* records, std::ostream* log);

// Exit code 2 with the agent's error; 0 after an orderly stop.
cli::Outcome AgentCommand(const Invocation& inv);

// `service`: the agent as the system service "Kesto" under the platform's service manager,
// with the same flags; scan records and log lines are discarded (events still reach the
// journal). Typed in a console it fails at once and points to `agent`.
cli::Outcome ServiceCommand(const Invocation& inv);

}  // namespace kesto::commands
