#include "commands/scan.h"

#include "platform/path.h"
#include "quarantine/vault.h"
#include "scan/scan.h"

namespace kesto::commands {

namespace {

std::string VaultOf(const client::Client& client) {
  return platform::JoinPath(client.dir(), quarantine::kVaultDir);
}

// Every command that uses the vault first settles what a quarantine ended part-way left;
// an event that cannot be recorded is told on standard error and changes no outcome.
void Recover(const Invocation& inv) {
  for (const Error& err : scan::RecoverQuarantine(inv.client)) {
    inv.streams.err << err.text() << '\n';
  }
}

}  // namespace

cli::Outcome ScanCommand(const Invocation& inv) {
  scan::ScanOptions options;
  options.paths = inv.options.paths;
  options.quarantine = inv.options.quarantine;
  options.clamd = inv.options.clamd;
  options.excludes = inv.options.excludes;
  options.output = &inv.streams.out;
  options.notices = &inv.streams.err;
  scan::ScanSummary summary;
  if (Error err = scan::Scan(inv.ctx, inv.client, options, summary); !err.ok()) return {2, err};
  if (Error err = inv.results.Write(summary); !err.ok()) return {2, err};
  if (summary.errors > 0) return {2, Error()};
  return {summary.detections > 0 ? 1 : 0, Error()};
}

cli::Outcome QuarantineListCommand(const Invocation& inv) {
  Recover(inv);
  auto items = quarantine::List(VaultOf(inv.client));
  if (!items.ok()) return {2, items.error()};
  // The listing is done; a failure to show it is reported without failing the command.
  return {0, inv.results.Write(*items)};
}

cli::Outcome RestoreCommand(const Invocation& inv) {
  if (inv.options.output.empty()) {
    return {2, Error::Message("explicit --output required; restore never overwrites files")};
  }
  Recover(inv);
  Error err = quarantine::Restore(VaultOf(inv.client), inv.options.id, inv.options.output);
  return {err.ok() ? 0 : 2, err};
}

}  // namespace kesto::commands
