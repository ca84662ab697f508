/*
 * Runs the client's update, then writes a summary of what it accepted.
 */
#include "commands/update.h"

namespace kesto::commands {

cli::Outcome UpdateCommand(const Invocation& inv) {
  auto accepted = inv.client.Update(inv.ctx);
  // A failed update writes no summary.
  if (!accepted.ok()) return {2, accepted.error()};
  return {0, inv.results.Write(client::Summarize(*accepted))};
}

}  // namespace kesto::commands
