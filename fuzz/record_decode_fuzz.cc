// Decodes arbitrary bytes as each signed or journalled record and opens them as envelopes.
// Bad input must give an error, never a crash or hang. Beyond that the verification keeps
// its invariants: a record is never touched by a failed check, a genuine signature always
// passes the check whatever the payload, and an envelope survives its own round trip.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "model/records.h"
#include "secure/envelope.h"

namespace {

using kesto::Error;
namespace json = kesto::json;
namespace model = kesto::model;
namespace secure = kesto::secure;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A fixed Ed25519 key pair, so that inputs can carry genuinely signed payloads.
struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string encoded_public;
  Key() {
    const unsigned char seed[32] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char raw[32];
    size_t size = sizeof raw;
    Check(pkey != nullptr && EVP_PKEY_get_raw_public_key(pkey, raw, &size) == 1 && size == 32, "test key");
    encoded_public = kesto::Base64Encode(std::string(reinterpret_cast<const char*>(raw), size));
  }
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    size_t size = signature.size();
    Check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
              size == 64,
          "signing");
    return signature;
  }
};

const Key& TestKey() {
  static const Key key;
  return key;
}

template <typename T>
void DecodeAndReencode(std::string_view text) {
  T record;
  if (!json::Decode(text, record).ok()) return;
  // A decoded record must encode or fail cleanly (a time outside the writable years), and
  // what it encodes to must decode to the same text again.
  auto encoded = json::Encode(record, json::Style::kIndented);
  if (!encoded.ok()) return;
  T again;
  Check(json::Decode(*encoded, again).ok(), "an encoded record decodes");
  auto twice = json::Encode(again, json::Style::kIndented);
  Check(twice.ok() && *twice == *encoded, "a record survives its round trip");
}

// The compact JSON of a record that nothing has touched.
template <typename T>
const std::string& Untouched() {
  static const std::string text = [] {
    auto encoded = json::Encode(T{});
    Check(encoded.ok(), "an empty record encodes");
    return *encoded;
  }();
  return text;
}

// Verify into T; on a failed check the record must be exactly as it was.
template <typename T>
Error VerifyInto(std::string_view kind, const secure::Envelope& envelope, std::string_view key) {
  T record;
  Error err = secure::Verify(kind, envelope, key, record);
  if (err.text() == "signature verification failed" || err.text() == "invalid pinned public key") {
    auto now = json::Encode(record);
    Check(now.ok() && *now == Untouched<T>(), "a failed check touched the record");
  }
  return err;
}

void VerifyAllKinds(const secure::Envelope& envelope, std::string_view key) {
  (void)VerifyInto<model::Definitions>(secure::kKindDefinitions, envelope, key);
  (void)VerifyInto<model::Release>(secure::kKindRelease, envelope, key);
  (void)VerifyInto<model::Maintenance>(secure::kKindMaintenance, envelope, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Every record, straight from the bytes.
  DecodeAndReencode<model::Definitions>(input);
  DecodeAndReencode<model::Release>(input);
  DecodeAndReencode<model::Maintenance>(input);
  DecodeAndReencode<model::Event>(input);
  DecodeAndReencode<secure::Trust>(input);

  // The bytes as an envelope: checked with the fixed key and with its own fields as keys.
  secure::Envelope envelope;
  if (json::Decode(input, envelope).ok()) {
    auto text = json::Encode(envelope);
    Check(text.ok(), "an envelope always encodes");
    secure::Envelope again;
    Check(json::Decode(*text, again).ok() && again == envelope, "an envelope survives its round trip");
    VerifyAllKinds(envelope, TestKey().encoded_public);
    VerifyAllKinds(envelope, kesto::Base64Encode(envelope.signature.data.substr(0, 32)));
  }
  secure::Trust trust;
  if (json::Decode(input, trust).ok()) {
    (void)trust.Validate();
    VerifyAllKinds(secure::Envelope{json::Bytes{std::string(input)}, json::Bytes{std::string(input)}},
                   trust.updates);
  }

  // The bytes as the payload of a genuine signature: the check passes for the signed kind
  // only, and what follows is the JSON reader's verdict alone.
  if (size > 0) {
    static constexpr std::string_view kKinds[] = {secure::kKindDefinitions, secure::kKindRelease,
                                                  secure::kKindMaintenance};
    const std::string_view kind = kKinds[data[0] % 3];
    const std::string_view payload = input.substr(1);
    secure::Envelope signed_envelope{json::Bytes{std::string(payload)},
                                     json::Bytes{TestKey().Sign(secure::SignedMessage(kind, payload))}};
    Check(secure::VerifySignature(kind, signed_envelope, TestKey().encoded_public).ok(),
          "a genuine signature passes");
    for (std::string_view other : kKinds) {
      if (other != kind) {
        Check(secure::VerifySignature(other, signed_envelope, TestKey().encoded_public).text() ==
                  "signature verification failed",
              "a signature for one kind never passes as another");
      }
    }
    Error decoded = kind == secure::kKindDefinitions
                        ? VerifyInto<model::Definitions>(kind, signed_envelope, TestKey().encoded_public)
                    : kind == secure::kKindRelease
                        ? VerifyInto<model::Release>(kind, signed_envelope, TestKey().encoded_public)
                        : VerifyInto<model::Maintenance>(kind, signed_envelope, TestKey().encoded_public);
    Check(decoded.text() != "signature verification failed", "decoding follows a passed check");
  }
  return 0;
}
