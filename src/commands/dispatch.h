#pragma once
// Every command of the executable, by name, and the wiring that hands them to cli::Run.

#include <string>
#include <string_view>

#include "cli/app.h"
#include "commands/command.h"

namespace kesto::commands {

// The command served under name (exactly as typed), or nullptr.
Command Find(std::string_view name);

// The second line under an error that says data has no configuration: where installed (the
// platform's installed state directory) holds one, that it does and which flag to add; where
// it cannot be looked into, that and as whom to run; otherwise empty (also when data is the
// installed directory).
std::string InstalledStateNote(const std::string& data, const std::string& installed);

// cli::Run's operation: opens the client of --data (its error ends with exit 2), then runs
// the command named, or ends with exit 2 "unknown command". Opening comes first, so an
// unknown command in a directory without a valid configuration reports the configuration.
cli::Outcome Dispatch(const cli::Invocation& inv);

// What cli::Run needs to serve every command: Dispatch, and the guided setup commands
// (`setup`, `prepare-uninstall`, `authorize-uninstall`), which take their arguments
// unparsed and need no client.
cli::Commands All();

}  // namespace kesto::commands
