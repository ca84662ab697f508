#pragma once
// The one shape of the executable's commands that work on the state directory: a plain
// function of the invocation, which returns the exit code and the error for main to print.

#include <string_view>

#include "base/context.h"
#include "cli/app.h"
#include "client/client.h"

namespace kesto::commands {

// What a command works with: cli's run (parsed flags, signal context, streams, the result
// writer) and the client opened from --data. Everything is owned by the dispatch and lives
// until the command returns.
struct Invocation {
  std::string_view command;
  const Context& ctx;  // ends on the interrupt or terminate signal
  client::Client& client;
  const cli::Options& options;
  const cli::Streams& streams;
  cli::ResultWriter& results;
};

using Command = cli::Outcome (*)(const Invocation& inv);

}  // namespace kesto::commands
