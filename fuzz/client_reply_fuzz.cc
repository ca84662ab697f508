// Feeds arbitrary bytes to the management client as the body of each server reply it
// decodes, and as the staged maintenance request the agent polls for, decoded as the
// client decodes them (json::Decode into the record Request fills, or the file's record).
// The signed replies are judged twice: as they came (with a fixed pinned key no input can
// hold a signature for, so every one of them must be refused) and with their payload
// signed by that key, as a server that signs correctly would send them; the clock reading
// is the first input byte's offset from the times the payload names. The events upload's
// answer is never decoded (its body is read and dropped), so it has no decoder here.
// Besides not crashing, the decoders must keep their promises:
//  - refused input gives an error value and no record;
//  - an accepted definitions set, release or permit satisfies its rule (see
//    envelope_accept_fuzz.cc for the rules themselves);
//  - an enrolment answer is kept only with a token that can travel in a header line;
//  - a staged request's permit passes only for a known action, this device and now.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "client/client.h"
#include "client/enrol.h"
#include "fuzz_support.h"
#include "model/records.h"
#include "scan/definitions.h"
#include "secure/envelope.h"

namespace {

using kesto::Time;
using kesto::fuzz::Check;
using kesto::fuzz::SigningKey;
namespace client = kesto::client;
namespace scan = kesto::scan;
namespace json = kesto::json;
namespace model = kesto::model;
namespace secure = kesto::secure;
namespace state = kesto::state;

const SigningKey& Key() {
  static const SigningKey key(7);
  return key;
}

secure::Envelope Resealed(std::string_view kind, const secure::Envelope& envelope) {
  return secure::Envelope{envelope.payload,
                          json::Bytes{Key().Sign(secure::SignedMessage(kind, envelope.payload.data))}};
}

template <typename T>
T Decoded(std::string_view payload) {
  T record;
  (void)json::Decode(payload, record);
  return record;
}

void DefinitionsReply(std::string_view body, int64_t offset) {
  secure::Envelope fetched;
  if (!json::Decode(body, fetched).ok()) return;
  const std::string& key = Key().encoded_public();
  const Time now =
      Decoded<model::Definitions>(fetched.payload.data).created.Add(std::chrono::seconds(offset));
  auto as_sent = state::CheckDefinitions(fetched, key, scan::UsersOfDefinitions().check, now);
  Check(!as_sent.ok(), "unsigned definitions are refused");
  const secure::Envelope signed_reply = Resealed(secure::kKindDefinitions, fetched);
  auto accepted = state::CheckDefinitions(signed_reply, key, scan::UsersOfDefinitions().check, now);
  if (!accepted.ok()) {
    Check(!accepted.error().text().empty(), "a refusal says why");
    return;
  }
  Check(accepted->expires > now && accepted->expires > accepted->created &&
            accepted->created <= now.Add(std::chrono::minutes(5)),
        "accepted definitions have a sane window");
  const client::UpdateSummary summary = client::Summarize(*accepted);
  Check(summary.sequence == accepted->sequence && summary.rules == accepted->rules.size() &&
            summary.blocked_domains == accepted->blocked_domains.size() &&
            summary.blocked_networks == accepted->blocked_networks.size(),
        "the update summary counts the accepted set");
}

void ReleaseReply(std::string_view body, int64_t offset) {
  secure::Envelope fetched;
  if (!json::Decode(body, fetched).ok()) return;
  const std::string& key = Key().encoded_public();
  const Time now = Decoded<model::Release>(fetched.payload.data).created.Add(std::chrono::seconds(offset));
  Check(!state::CheckRelease(fetched, key, now).ok(), "an unsigned release is refused");
  auto accepted = state::CheckRelease(Resealed(secure::kKindRelease, fetched), key, now);
  if (!accepted.ok()) return;
  Check(accepted->sequence > 0 && accepted->expires > now && accepted->expires > accepted->created &&
            accepted->created <= now.Add(std::chrono::minutes(5)),
        "an accepted release has a sane window");
  if (const model::Artifact* artifact = state::PlatformArtifact(*accepted)) {
    for (const model::Artifact& earlier : accepted->artifacts) {
      if (&earlier == artifact) break;
      Check(earlier.os != artifact->os || earlier.arch != artifact->arch,
            "the first matching artifact is taken");
    }
  }
}

void EnrolReply(std::string_view body) {
  client::EnrolAnswer answer;
  if (!json::Decode(body, answer).ok()) return;
  const bool usable = client::ValidateToken(answer.token).ok();
  for (const char c : answer.token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) Check(!usable, "a token with a control character is refused");
  }
  if (usable) {
    const std::string header = "Authorization: Bearer " + answer.token;
    Check(header.find_first_of("\r\n") == std::string::npos, "a kept token is one header line");
  }
}

void MaintenancePoll(std::string_view body, int64_t offset, std::string_view device) {
  state::MaintenanceRequest request;
  if (!json::Decode(body, request).ok()) return;
  const std::string& key = Key().encoded_public();
  const model::Maintenance named = Decoded<model::Maintenance>(request.envelope.payload.data);
  const Time now = named.issued.Add(std::chrono::seconds(offset));
  Check(!state::CheckPermit(request.envelope, request.action, key, device, now).ok(),
        "an unsigned permit is refused");
  const secure::Envelope signed_permit = Resealed(secure::kKindMaintenance, request.envelope);
  auto permit = state::CheckPermit(signed_permit, request.action, key, device, now);
  if (!permit.ok()) return;
  Check(request.action == "stop" || request.action == "uninstall", "only a known action is taken");
  Check(permit->action == request.action && permit->device_id == device && !permit->id.empty(),
        "a permit names the staged action, this device and itself");
  Check(permit->expires > now && permit->issued <= now.Add(std::chrono::seconds(60)) &&
            permit->expires <= permit->issued.Add(std::chrono::minutes(15)),
        "a taken permit is valid now");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t offset = (static_cast<int64_t>(data[0]) - 64) * 10;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  static const std::string kDevice(64, 'a');
  switch (data[1] % 4) {
    case 0:
      DefinitionsReply(body, offset);
      break;
    case 1:
      ReleaseReply(body, offset);
      break;
    case 2:
      EnrolReply(body);
      break;
    default:
      MaintenancePoll(body, offset, kDevice);
      break;
  }
  return 0;
}
