// Signs arbitrary bytes as the payload of each kind of envelope with a fixed key, then
// offers the client's acceptance rules that envelope, and the same signature over other
// arbitrary bytes. The input chooses the kind, the action, the clock reading (relative
// to the times the payload names, so that acceptance is reachable) and both payloads.
// Besides not crashing, the rules must keep their promises:
//  - a signature binds its kind and its payload: it never verifies for another kind or
//    another payload, nor with a flipped bit or under another key, and a rule never
//    accepts what it does not verify;
//  - an accepted record is the payload decoded, and satisfies its rule (permits: an ID,
//    this device and action, inside a window of at most 15 minutes around now; releases
//    and definitions: a sane window; definitions: usable by the engine and the policy);
//  - the rollback rules accept a record against its own stored envelope, and against
//    another one exactly when the sequence moves forward or the bytes are the same;
//  - the client's own records decode, re-encode and decode again to the same record.

#include <fuzzer/FuzzedDataProvider.h>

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
#include "network/policy/policy.h"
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

const SigningKey& OtherKey() {
  static const SigningKey key(99);
  return key;
}

secure::Envelope Seal(const SigningKey& key, std::string_view kind, std::string_view payload) {
  return secure::Envelope{json::Bytes{std::string(payload)},
                          json::Bytes{key.Sign(secure::SignedMessage(kind, payload))}};
}

template <typename T>
std::string Encoded(const T& record) {
  auto text = json::Encode(record);
  return text.ok() ? *text : "unencodable";
}

template <typename T>
void RoundTrip(std::string_view text) {
  T record;
  if (!json::Decode(text, record).ok()) return;
  auto encoded = json::Encode(record, json::Style::kIndented);
  if (!encoded.ok()) return;  // a time outside the writable years
  T again;
  Check(json::Decode(*encoded, again).ok(), "an encoded record decodes");
  auto twice = json::Encode(again, json::Style::kIndented);
  Check(twice.ok() && *twice == *encoded, "a record survives its round trip");
}

void CheckBinding(std::string_view kind, const secure::Envelope& genuine, std::string_view other) {
  const std::string& key = Key().encoded_public();
  Check(secure::VerifySignature(kind, genuine, key).ok(), "a genuine signature verifies");
  for (const std::string_view another :
       {secure::kKindDefinitions, secure::kKindRelease, secure::kKindMaintenance}) {
    if (another != kind)
      Check(!secure::VerifySignature(another, genuine, key).ok(), "a signature binds its kind");
  }
  Check(!secure::VerifySignature(kind, genuine, OtherKey().encoded_public()).ok(),
        "a signature binds its key");
  const secure::Envelope moved{json::Bytes{std::string(other)}, genuine.signature};
  Check(secure::VerifySignature(kind, moved, key).ok() == (other == genuine.payload.data),
        "a signature binds its payload");
  secure::Envelope flipped = genuine;
  flipped.signature.data[other.size() % 64] ^= static_cast<char>(1u << (other.size() % 8));
  Check(!secure::VerifySignature(kind, flipped, key).ok(), "a flipped signature bit fails");
}

template <typename T>
T Decoded(std::string_view payload) {
  T record;
  (void)json::Decode(payload, record);
  return record;
}

void CheckPermits(const secure::Envelope& genuine, const secure::Envelope& other, bool stop, int64_t offset) {
  const std::string& key = Key().encoded_public();
  const model::Maintenance decoded = Decoded<model::Maintenance>(genuine.payload.data);
  const Time now = decoded.issued.Add(std::chrono::seconds(offset));
  const std::string_view action = stop ? "stop" : "uninstall";
  const std::string& device = decoded.device_id;
  auto permit = state::CheckPermit(genuine, action, key, device, now);
  Check(!state::CheckPermit(genuine, "restart", key, device, now).ok(),
        "only stop and uninstall are actions");
  Check(!state::CheckPermit(genuine, action, OtherKey().encoded_public(), device, now).ok(),
        "a permit needs the licence key");
  const secure::Envelope moved{other.payload, genuine.signature};
  if (moved.payload.data != genuine.payload.data) {
    Check(!state::CheckPermit(moved, action, key, device, now).ok(), "a permit needs its own signature");
  }
  if (!permit.ok()) return;
  Check(Encoded(*permit) == Encoded(decoded), "an accepted permit is its payload");
  Check(!permit->id.empty() && permit->device_id == device && permit->action == action,
        "a permit names its use");
  Check(permit->expires > now && permit->issued <= now.Add(std::chrono::seconds(60)),
        "a permit is valid now");
  Check(permit->expires > permit->issued && permit->expires <= permit->issued.Add(std::chrono::minutes(15)),
        "a permit lives at most 15 minutes");
  Check(!state::CheckPermit(genuine, action, key, device + "0", now).ok(), "a permit binds its device");
}

void CheckReleases(const secure::Envelope& genuine, const secure::Envelope& other, int64_t offset) {
  const std::string& key = Key().encoded_public();
  const model::Release decoded = Decoded<model::Release>(genuine.payload.data);
  const Time now = decoded.created.Add(std::chrono::seconds(offset));
  auto release = state::CheckRelease(genuine, key, now);
  const secure::Envelope moved{other.payload, genuine.signature};
  if (moved.payload.data != genuine.payload.data) {
    Check(!state::CheckRelease(moved, key, now).ok(), "a release needs its own signature");
  }
  if (!release.ok()) return;
  Check(Encoded(*release) == Encoded(decoded), "an accepted release is its payload");
  Check(release->sequence > 0 && release->expires > now && release->expires > release->created &&
            release->created <= now.Add(std::chrono::minutes(5)),
        "an accepted release has a sane window");
  Check(state::CheckReleaseRollback(genuine, *release, genuine, key).ok(),
        "a release is not its own rollback");
  model::Release stored;
  const bool stored_ok = secure::Verify(secure::kKindRelease, other, key, stored).ok();
  const kesto::Error rollback = state::CheckReleaseRollback(genuine, *release, other, key);
  if (!stored_ok) {
    Check(!rollback.ok(), "an unverifiable stored release blocks");
    return;
  }
  const bool forward = release->sequence > stored.sequence ||
                       (release->sequence == stored.sequence && genuine.payload.data == other.payload.data);
  Check(rollback.ok() == forward, "releases move only forward");
  if (const model::Artifact* artifact = state::PlatformArtifact(*release)) {
    Check(artifact >= release->artifacts.data() &&
              artifact < release->artifacts.data() + release->artifacts.size(),
          "the platform's artifact is one of the release's");
  }
}

void CheckDefinitions(const secure::Envelope& genuine, const secure::Envelope& other, int64_t offset) {
  const std::string& key = Key().encoded_public();
  const model::Definitions decoded = Decoded<model::Definitions>(genuine.payload.data);
  const Time now = decoded.created.Add(std::chrono::seconds(offset));
  auto definitions = state::CheckDefinitions(genuine, key, scan::UsersOfDefinitions().check, now);
  const secure::Envelope moved{other.payload, genuine.signature};
  if (moved.payload.data != genuine.payload.data) {
    Check(!state::CheckDefinitions(moved, key, scan::UsersOfDefinitions().check, now).ok(),
          "definitions need their own signature");
  }
  if (!definitions.ok()) return;
  Check(Encoded(*definitions) == Encoded(decoded), "accepted definitions are their payload");
  Check(definitions->expires > now && definitions->expires > definitions->created &&
            definitions->created <= now.Add(std::chrono::minutes(5)),
        "accepted definitions have a sane window");
  // Usable by the engine too, which CheckDefinitions built once already; compiling the
  // rules again would halve the rate of this target for nothing.
  Check(kesto::network::Policy::New(*definitions).ok(), "accepted definitions make a policy");
  Check(state::CheckDefinitionsRollback(genuine, *definitions, genuine, key).ok(),
        "definitions are not their own rollback");
  model::Definitions stored;
  const bool stored_ok = secure::Verify(secure::kKindDefinitions, other, key, stored).ok();
  const kesto::Error rollback = state::CheckDefinitionsRollback(genuine, *definitions, other, key);
  if (!stored_ok) {
    Check(!rollback.ok(), "unverifiable stored definitions block");
    return;
  }
  const bool forward =
      definitions->sequence > stored.sequence ||
      (definitions->sequence == stored.sequence && genuine.payload.data == other.payload.data);
  Check(rollback.ok() == forward, "definitions move only forward");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const int kind_index = provider.ConsumeIntegralInRange(0, 2);
  const bool stop = provider.ConsumeBool();
  const int64_t offset = provider.ConsumeIntegralInRange<int64_t>(-1200, 2400);
  const std::string payload = provider.ConsumeRandomLengthString(4096);
  const std::string other_payload = provider.ConsumeRemainingBytesAsString();

  static constexpr std::string_view kKinds[] = {secure::kKindDefinitions, secure::kKindRelease,
                                                secure::kKindMaintenance};
  const std::string_view kind = kKinds[kind_index];
  const secure::Envelope genuine = Seal(Key(), kind, payload);
  const secure::Envelope other = Seal(Key(), kind, other_payload);
  CheckBinding(kind, genuine, other_payload);
  if (kind == secure::kKindMaintenance) {
    CheckPermits(genuine, other, stop, offset);
  } else if (kind == secure::kKindRelease) {
    CheckReleases(genuine, other, offset);
  } else {
    CheckDefinitions(genuine, other, offset);
  }

  for (const std::string_view text : {std::string_view(payload), std::string_view(other_payload)}) {
    RoundTrip<secure::Envelope>(text);
    RoundTrip<state::MaintenanceRequest>(text);
    RoundTrip<state::MaintenanceReceipt>(text);
    RoundTrip<client::Config>(text);
    RoundTrip<client::EnrolAnswer>(text);
    RoundTrip<model::Definitions>(text);
    RoundTrip<model::Release>(text);
    RoundTrip<model::Maintenance>(text);
  }
  return 0;
}
