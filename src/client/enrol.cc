#include "client/enrol.h"

#include "base/hex.h"
#include "platform/file_system.h"
#include "platform/path.h"
#include "secure/files.h"

namespace kesto::client {

bool IsDeviceID(std::string_view text) { return IsLowerDigestText(text); }

namespace {

// The status of an answer that says the server has no enrolment endpoint, or 0. Any other
// refusal (401 for a wrong enrolment code, 5xx) is a failure of enrolment itself.
int WithoutEnrolment(const Error& err) {
  for (int status : {404, 405}) {
    if (err.text() == ServerRejected(kEnrolPath, status).text()) return status;
  }
  return 0;
}

}  // namespace

std::string EnrolReport::Notice() const {
  if (without_enrolment_status == 0) return "";
  return "the server has no enrolment endpoint (POST " + std::string(kEnrolPath) + " answered HTTP " +
         std::to_string(without_enrolment_status) + "): this device is configured without a bearer token";
}

Result<Config> Enrol(const Context& ctx, const std::string& dir, const Enrolment& enrolment,
                     EnrolReport* report) {
  if (report != nullptr) *report = EnrolReport{};
  if (Error err = ValidateURL(enrolment.server); !err.ok()) return err;
  if (Error err = enrolment.trust.Validate(); !err.ok()) return err;

  Config config;
  config.server = enrolment.server;
  while (!config.server.empty() && config.server.back() == '/') config.server.pop_back();
  config.trust = enrolment.trust;

  const std::string path = platform::JoinPath(dir, kConfigFile);
  Config existing;
  if (Error err = secure::ReadJSON(path, existing); !err.ok()) {
    if (!err.IsNotFound()) return Error::Wrap("read existing client configuration", err);
  } else if (IsDeviceID(existing.device_id)) {
    config.device_id = existing.device_id;
  }
  if (config.device_id.empty()) {
    auto device_id = secure::Random();
    if (!device_id.ok()) return device_id.error();
    config.device_id = std::move(*device_id);
  }

  // The enrolment request goes out with the code in the place of the token.
  Config asking = config;
  asking.token = enrolment.code;
  auto client = Client::New(dir, std::move(asking));
  if (!client.ok()) return client.error();
  EnrolAnswer answer;
  if (Error err = (*client)->Request(ctx, "POST", kEnrolPath, EnrolRequest{config.device_id}, answer);
      !err.ok()) {
    const int status = WithoutEnrolment(err);
    if (status == 0) return Error::Wrap("enrol", err);
    answer.token.clear();
    if (report != nullptr) report->without_enrolment_status = status;
  }
  // The token is kept only in the form every later request can send it in.
  if (Error err = ValidateToken(answer.token); !err.ok()) return Error::Wrap("enrol", err);
  config.token = std::move(answer.token);

  if (Error err = platform::MakePrivateDirectory(dir); !err.ok()) return err;
  if (Error err = secure::WriteJSON(path, config); !err.ok()) return err;
  return config;
}

}  // namespace kesto::client
