// kesto: the administrator's command-line tool, the agent, the Windows service and the
// guided setup in one executable.

#include <iostream>

#include "cli/app.h"
#include "cli/args.h"
#include "commands/dispatch.h"

int main(int argc, char** argv) {
  using namespace kesto;

  const std::vector<std::string> args = cli::ProgramArguments(argc, argv);
  const cli::Streams streams{std::cout, std::cerr};
  const cli::Outcome outcome = cli::Run(args, streams, commands::All());
  std::cout.flush();
  if (!outcome.error.ok()) std::cerr << outcome.error.text() << '\n' << std::flush;
  if (!outcome.note.empty()) std::cerr << outcome.note << '\n' << std::flush;
  return outcome.code;
}
