// kesto: the administrator's command-line tool, the agent, the Windows service and the
// guided setup in one executable.

#include <iostream>

#include "cli/app.h"
#include "cli/args.h"
#include "client/client.h"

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

  const std::vector<std::string> args = cli::ProgramArguments(argc, argv);
  const cli::Streams streams{std::cout, std::cerr};
  const cli::Outcome outcome = cli::Run(args, streams, commands);
  std::cout.flush();
  if (!outcome.error.ok()) std::cerr << outcome.error.text() << '\n' << std::flush;
  return outcome.code;
}
