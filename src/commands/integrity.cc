#include "commands/integrity.h"

#include "base/version.h"
#include "platform/executable.h"

namespace kesto::commands {
namespace {

constexpr std::string_view kProtectionMode = "scheduled/on-demand; explicit proxy; optional native IP rules";

// A line of plain text on standard output. The operation it reports has already taken
// effect, so a failure to show it is reported without failing the command.
cli::Outcome Say(const cli::Invocation& inv, std::string_view line) {
  inv.streams.out << line << '\n';
  inv.streams.out.flush();
  if (!inv.streams.out) return {0, Error::Message("write standard output: output stream failed")};
  return {0, Error()};
}

cli::Outcome Done(Error err) { return {err.ok() ? 0 : 2, std::move(err)}; }

}  // namespace

Error SelfCheck(const client::Client& client) {
  auto path = platform::ExecutablePath();
  if (!path.ok()) return path.error();
  return client.VerifySelf(*path);
}

Status CollectStatus(const client::Client& client) {
  Status status;
  status.version = std::string(kVersion);
  status.device_id = client.config().device_id;
  model::Definitions definitions;
  status.definitions_valid = client.Definitions(true, definitions).ok();
  status.sequence = definitions.sequence;
  status.definitions_expired = definitions.expires <= client.Now();
  status.protection_mode = std::string(kProtectionMode);
  status.signed_binary_error = SelfCheck(client).text();
  status.signed_binary_valid = status.signed_binary_error.empty();
  return status;
}

cli::Outcome DownloadUpdateCommand(const cli::Invocation& inv) {
  if (inv.options.output.empty()) {
    return {2, Error::Message("--output required (existing files are never overwritten)")};
  }
  if (Error err = inv.client.Download(inv.ctx, inv.options.output); !err.ok()) return {2, err};
  return Say(inv, "Verified binary downloaded. Install through authorized maintenance.");
}

cli::Outcome VerifySelfCommand(const cli::Invocation& inv) {
  if (Error err = SelfCheck(inv.client); !err.ok()) return {2, err};
  return Say(inv, "Signed executable verified.");
}

cli::Outcome PinInstallationCommand(const cli::Invocation& inv) {
  auto path = platform::ExecutablePath();
  if (!path.ok()) return {2, path.error()};
  return Done(inv.client.PinInstallation(*path));
}

cli::Outcome StatusCommand(const cli::Invocation& inv) {
  return {0, inv.results.Write(CollectStatus(inv.client))};
}

}  // namespace kesto::commands
