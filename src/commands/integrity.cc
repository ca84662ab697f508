#include "commands/integrity.h"

#include "base/version.h"
#include "platform/executable.h"

namespace kesto::commands {
namespace {

constexpr std::string_view kProtectionMode = "scheduled/on-demand; explicit proxy; optional native IP rules";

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
  // Read even when Definitions failed, so sequence and expiry must be taken together with
  // definitions_valid. An expiry equal to the current time already counts as expired.
  status.sequence = definitions.sequence;
  status.definitions_expired = definitions.expires <= client.Now();
  status.protection_mode = std::string(kProtectionMode);
  // A failure to find the executable's path lands here too, since SelfCheck returns it like a
  // failed verification; empty text is what marks success.
  status.signed_binary_error = SelfCheck(client).text();
  status.signed_binary_valid = status.signed_binary_error.empty();
  return status;
}

cli::Outcome DownloadUpdateCommand(const Invocation& inv) {
  if (inv.options.output.empty()) {
    return {2, Error::Message("--output required (existing files are never overwritten)")};
  }
  if (Error err = inv.client.Download(inv.ctx, inv.options.output); !err.ok()) return {2, err};
  // The download has taken effect: a failure to say so is shown, the code stays 0.
  return {0, inv.results.WriteLine("Verified binary downloaded. Install through authorized maintenance.")};
}

cli::Outcome VerifySelfCommand(const Invocation& inv) {
  if (Error err = SelfCheck(inv.client); !err.ok()) return {2, err};
  return {0, inv.results.WriteLine("Signed executable verified.")};
}

cli::Outcome PinInstallationCommand(const Invocation& inv) {
  auto path = platform::ExecutablePath();
  if (!path.ok()) return {2, path.error()};
  return cli::ExitFor(inv.client.PinInstallation(*path));
}

cli::Outcome StatusCommand(const Invocation& inv) {
  return {0, inv.results.Write(CollectStatus(inv.client))};
}

}  // namespace kesto::commands
