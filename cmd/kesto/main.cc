// kesto: the administrator's command-line tool, the agent, the Windows service and the
// guided setup in one executable.

#include <iostream>

#include "cli/app.h"
#include "cli/args.h"
#include "cli/console.h"
#include "commands/dispatch.h"
#include "secure/crypto.h"

int main(int argc, char** argv) {
  using namespace kesto;
  // A command's end frees nothing the system would not take back with the process.
  secure::crypto::LeaveCleanupToExit();

  // Made first, so that everything the run writes goes out as the streams expect.
  const cli::StandardStreams standard;
  const std::vector<std::string> args = cli::ProgramArguments(argc, argv);
  const cli::Streams streams{std::cout, std::cerr};
  const cli::Outcome outcome = cli::Run(args, streams, commands::All());
  std::cout.flush();
  if (!outcome.error.ok()) std::cerr << outcome.error.text() << '\n' << std::flush;
  if (!outcome.note.empty()) std::cerr << outcome.note << '\n' << std::flush;
  return outcome.code;
}
