#include "client/enrol.h"

#include <filesystem>

#include "secure/files.h"

namespace kesto::client {

bool IsDeviceID(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<Config> Enrol(const Context& ctx, const std::string& dir, const Enrolment& enrolment) {
  if (Error err = ValidateURL(enrolment.server); !err.ok()) return err;
  if (Error err = enrolment.trust.Validate(); !err.ok()) return err;

  Config config;
  config.server = enrolment.server;
  while (!config.server.empty() && config.server.back() == '/') config.server.pop_back();
  config.trust = enrolment.trust;

  const std::string path = (std::filesystem::path(dir) / kConfigFile).string();
  Config existing;
  if (Error err = secure::ReadJSON(path, existing); !err.ok()) {
    if (!err.IsNotFound()) return Error::Wrap("read existing client configuration", err);
  } else if (IsDeviceID(existing.device_id)) {
    config.device_id = existing.device_id;
  }
  if (config.device_id.empty()) config.device_id = secure::Random();

  // The enrolment request goes out with the code in the place of the token.
  Config asking = config;
  asking.token = enrolment.code;
  auto client = Client::New(dir, std::move(asking));
  if (!client.ok()) return client.error();
  EnrolAnswer answer;
  if (Error err = (*client)->Request(ctx, "POST", kEnrolPath, EnrolRequest{config.device_id}, answer); !err.ok()) {
    return Error::Wrap("enrol", err);
  }
  // The token is kept only in the form every later request can send it in.
  if (Error err = ValidateToken(answer.token); !err.ok()) return Error::Wrap("enrol", err);
  config.token = std::move(answer.token);

  if (Error err = secure::WriteJSON(path, config); !err.ok()) return err;
  return config;
}

}  // namespace kesto::client
