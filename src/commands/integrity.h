#pragma once
// The commands that look after the installation itself: `download-update`, `verify-self`,
// `pin-installation` and `status`. Each works on the opened client of --data.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "commands/command.h"

namespace kesto::commands {

// The running executable (its image path as the system reports it) against the client's
// reference manifest; an error getting the path is returned as it is.
Error SelfCheck(const client::Client& client);

// `status`: one object, its keys in lexical order.
struct Status {
  bool definitions_expired = true;
  bool definitions_valid = false;
  std::string device_id;
  std::string protection_mode;
  uint64_t sequence = 0;
  std::string signed_binary_error;
  bool signed_binary_valid = false;
  std::string version;
};

constexpr auto JsonFields(const Status*) {
  return std::tuple{json::Field{"definitions_expired", &Status::definitions_expired},
                    json::Field{"definitions_valid", &Status::definitions_valid},
                    json::Field{"device_id", &Status::device_id},
                    json::Field{"protection_mode", &Status::protection_mode},
                    json::Field{"sequence", &Status::sequence},
                    json::Field{"signed_binary_error", &Status::signed_binary_error},
                    json::Field{"signed_binary_valid", &Status::signed_binary_valid},
                    json::Field{"version", &Status::version}};
}

// What status reports for client: the cached definitions (expired ones allowed) and the
// self-check.
Status CollectStatus(const client::Client& client);

// `download-update`: Download into the new file --output, then one line; "--output required
// (existing files are never overwritten)" without --output, before any traffic.
cli::Outcome DownloadUpdateCommand(const Invocation& inv);

// `verify-self`: SelfCheck, then "Signed executable verified.".
cli::Outcome VerifySelfCommand(const Invocation& inv);

// `pin-installation`: pins release.json for the running executable; prints nothing.
cli::Outcome PinInstallationCommand(const Invocation& inv);

// `status`: the Status object as one line; exit code 0 whatever it says (a failure to write
// it is shown, the code stays 0).
cli::Outcome StatusCommand(const Invocation& inv);

}  // namespace kesto::commands
