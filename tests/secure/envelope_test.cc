/*
 * Fixes which bytes an envelope's signature covers, which error each kind of failure gives and
 * what the output record holds afterwards. The tests seal a payload with a Signer and hand the
 * envelope and the encoded public key to Verify or VerifySignature. Verify goes in stages, first
 * the key, then the signature, then the decoding of the payload, and fields set beforehand in the
 * record show how far it got. The Trust tests cover the pair of pinned keys and the JSON form of
 * both types.
 */
#include "secure/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"
#include "model/records.h"
#include "support/signing.h"

namespace kesto::secure {
namespace {

using kesto::testing::Signer;
using kesto::testing::TrustKeys;

// The adjacent literals join into one line of JSON without spaces. The tests change single bytes
// of it by position, so editing the start of the text changes what they hit.
constexpr std::string_view kDefinitionsPayload =
    R"({"sequence":7,"created_at":"2025-05-01T08:30:00Z","expires_at":"2025-06-01T08:30:00Z",)"
    R"("rules":[{"id":"r1","name":"Test.Eicar","sha256":"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f"}],)"
    R"("blocked_domains":["bad.example"]})";

// Works on a copy and inverts the lowest bit, so the byte is certain to differ. The position must
// lie within the string. At 10 in the payload, for example, the quote that closes "sequence" turns
// from '"' into '#'.
std::string Flip(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

// The same text in the URL-safe alphabet, which pinned keys must not use.
std::string UrlSafe(std::string text) {
  // Changes something only if the text contains '+' or '/', which a random key need not. The key
  // test therefore passes 32 bytes of 0xFB, which encode to repeated "+/v7" and become "-_v7".
  for (char& ch : text) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return text;
}

TEST(SignedMessageTest, IsPrefixKindZeroBytePayload) {
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end: 16 bytes of prefix and kind, the zero and 2 of payload make 19.
  EXPECT_EQ(SignedMessage("release", "{}"), std::string("kesto/v1/release\0{}", 19));
  // The zero byte is there even when no payload follows it: 20 + 1 = 21.
  EXPECT_EQ(SignedMessage("definitions", ""), std::string("kesto/v1/definitions\0", 21));
  EXPECT_EQ(SignedMessage("maintenance", "[]"), testing::DomainMessage("maintenance", "[]"));
}

TEST(VerifyTest, AcceptsAGenuineEnvelopeAndDecodesIt) {
  Signer signer;
  Envelope envelope = signer.Seal(kKindDefinitions, kDefinitionsPayload);
  model::Definitions out;
  Error err = Verify(kKindDefinitions, envelope, signer.encoded_public_key(), out);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(out.sequence, 7u);
  ASSERT_EQ(out.rules.size(), 1u);
  EXPECT_EQ(out.rules[0].name, "Test.Eicar");
  EXPECT_EQ(out.blocked_domains, std::vector<std::string>{"bad.example"});
}

// One key signs both kinds. The kind given to Verify and the type of the record have to fit
// together, and the caller chooses both.
TEST(VerifyTest, EachKindVerifiesItsOwnRecord) {
  Signer signer;
  std::string key = signer.encoded_public_key();
  model::Release release;
  ASSERT_TRUE(
      Verify(kKindRelease, signer.Seal(kKindRelease, R"({"sequence":3,"version":"0.1.1"})"), key, release)
          .ok());
  EXPECT_EQ(release.version, "0.1.1");
  model::Maintenance permit;
  ASSERT_TRUE(
      Verify(kKindMaintenance, signer.Seal(kKindMaintenance, R"({"id":"p","action":"stop"})"), key, permit)
          .ok());
  EXPECT_EQ(permit.action, "stop");
}

// The failures that happen before anything is decoded: out must stay untouched.
TEST(VerifyTest, RefusesWithoutTouchingTheRecord) {
  Signer signer;
  Signer other;
  const std::string key = signer.encoded_public_key();
  const std::string payload(kDefinitionsPayload);
  // The valid 64-byte signature that most cases start from, so that each of them differs from a
  // good envelope in one respect.
  const std::string good = signer.Sign(kKindDefinitions, payload);
  const std::string raw_key = signer.public_key();

  // The kind is the one passed to Verify. Where a case is about signing under another kind, the
  // signature is made with that other kind.
  struct Case {
    std::string name;
    std::string kind;
    std::string payload;
    std::string signature;
    std::string key;
    std::string error;
  };
  const std::string kBadSignature = "signature verification failed";
  const std::string kBadKey = "invalid pinned public key";
  // A key that does not decode to 32 bytes is a bad key, while one that does gets as far as the
  // signature check. That is why 32 zero bytes give the signature error and 31 or 33 bytes the key
  // error. A full key is 44 characters with one '=' at the end, and dropping the '=' is refused as
  // well.
  std::vector<Case> cases = {
      {"signed as release, checked as definitions", "definitions", payload,
       signer.Sign(kKindRelease, payload), key, kBadSignature},
      {"signed as definitions, checked as release", "release", payload, good, key, kBadSignature},
      {"kind with a different case", "Definitions", payload, good, key, kBadSignature},
      {"one payload byte changed", "definitions", Flip(payload, 10), good, key, kBadSignature},
      {"last payload byte changed", "definitions", Flip(payload, payload.size() - 1), good, key,
       kBadSignature},
      {"payload with a byte added", "definitions", payload + " ", good, key, kBadSignature},
      {"first signature byte changed", "definitions", payload, Flip(good, 0), key, kBadSignature},
      {"last signature byte changed", "definitions", payload, Flip(good, 63), key, kBadSignature},
      {"signature of 63 bytes", "definitions", payload, good.substr(0, 63), key, kBadSignature},
      {"signature of 65 bytes", "definitions", payload, good + "x", key, kBadSignature},
      {"empty signature", "definitions", payload, "", key, kBadSignature},
      {"signature of zeros", "definitions", payload, std::string(64, '\0'), key, kBadSignature},
      {"signature over the bare payload", "definitions", payload, signer.SignRaw(payload), key,
       kBadSignature},
      {"signature with the kind but no zero byte", "definitions", payload,
       signer.SignRaw("kesto/v1/definitions" + payload), key, kBadSignature},
      {"signed by another key", "definitions", payload, other.Sign(kKindDefinitions, payload), key,
       kBadSignature},
      {"key of zeros", "definitions", payload, good, Base64Encode(std::string(32, '\0')), kBadSignature},
      {"key of 31 bytes", "definitions", payload, good, Base64Encode(raw_key.substr(0, 31)), kBadKey},
      {"key of 33 bytes", "definitions", payload, good, Base64Encode(raw_key + "x"), kBadKey},
      {"empty key", "definitions", payload, good, "", kBadKey},
      {"key with a character outside base64", "definitions", payload, good, "*" + key.substr(1), kBadKey},
      {"key in URL-safe base64", "definitions", payload, good, UrlSafe(Base64Encode(std::string(32, '\xfb'))),
       kBadKey},
      {"key without padding", "definitions", payload, good, key.substr(0, key.size() - 1), kBadKey},
      {"key with surrounding space", "definitions", payload, good, " " + key, kBadKey},
      // A bad key is reported before a bad signature is looked at.
      {"bad key and bad signature", "definitions", payload, good.substr(0, 63), "AAAA", kBadKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope envelope{json::Bytes{c.payload}, json::Bytes{c.signature}};
    model::Definitions out;
    // These values are not in the payload, so they show whether the record was reset or
    // overwritten.
    out.sequence = 99;
    out.blocked_networks = {"untouched"};
    Error err = Verify(c.kind, envelope, c.key, out);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(out.sequence, 99u);
    // The genuine payload contains a rule, so an empty list means that nothing was decoded.
    EXPECT_TRUE(out.rules.empty());
    EXPECT_EQ(out.blocked_networks, std::vector<std::string>{"untouched"});
    // The check without decoding must give the same text, so both entry points agree on each
    // failure.
    EXPECT_EQ(VerifySignature(c.kind, envelope, c.key).text(), c.error);
  }
}

TEST(VerifyTest, DecodingFollowsASuccessfulCheck) {
  Signer signer;
  const std::string key = signer.encoded_public_key();

  // A signed array is not a definitions object: the JSON reader's error, after the check.
  {
    Envelope envelope = signer.Seal(kKindDefinitions, "[]");
    // The signature is good, so the error from Verify below can only come from decoding.
    EXPECT_TRUE(VerifySignature(kKindDefinitions, envelope, key).ok());
    model::Definitions out;
    out.sequence = 5;
    Error err = Verify(kKindDefinitions, envelope, key, out);
    ASSERT_FALSE(err.ok());
    model::Definitions direct;
    // The reader's message is passed on unchanged, compared here with a direct decode of the same
    // text.
    EXPECT_EQ(err.text(), json::Decode("[]", direct).text());
    EXPECT_EQ(out.sequence, 5u);
  }
  // Not JSON at all: the reader's error and the record untouched.
  {
    // The object breaks off after a complete field. The record still keeps its 5, so the text is
    // found to be broken before a field is stored.
    Envelope envelope = signer.Seal(kKindDefinitions, "{\"sequence\": 1");
    model::Definitions out;
    out.sequence = 5;
    Error err = Verify(kKindDefinitions, envelope, key, out);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.text(), "signature verification failed");
    EXPECT_EQ(out.sequence, 5u);
  }
  // A value of the wrong type fails while the other fields are still filled.
  {
    Envelope envelope =
        signer.Seal(kKindDefinitions, R"({"sequence":"seven","blocked_domains":["x.example"]})");
    model::Definitions out;
    Error err = Verify(kKindDefinitions, envelope, key, out);
    ASSERT_FALSE(err.ok());
    // The other side of the cases above: after a type error the record may be partly filled, so
    // its contents must not be used when Verify returns an error.
    EXPECT_EQ(out.blocked_domains, std::vector<std::string>{"x.example"});
  }
  // An empty payload is signed like any other and is then not JSON.
  {
    // The signature covers the prefix, the kind and the zero byte even without a payload, so the
    // check passes and only the decoding fails.
    Envelope envelope = signer.Seal(kKindDefinitions, "");
    EXPECT_TRUE(VerifySignature(kKindDefinitions, envelope, key).ok());
    model::Definitions out;
    EXPECT_FALSE(Verify(kKindDefinitions, envelope, key, out).ok());
  }
}

TEST(VerifyTest, AStoredEnvelopeVerifiesAgainAfterARoundTrip) {
  Signer signer;
  // Unusual spacing and key order: the exact bytes are signed, never a re-encoding.
  Envelope envelope = signer.Seal(kKindRelease, "{ \"version\" : \"0.1.1\",\n \"sequence\":2 }");
  // The indentation affects only the envelope around the payload. The payload is carried as
  // base64, so its own spaces and newline come back byte for byte and the signature still holds.
  auto text = json::Encode(envelope, json::Style::kIndented);
  ASSERT_TRUE(text.ok());
  Envelope stored;
  ASSERT_TRUE(json::Decode(*text, stored).ok());
  EXPECT_EQ(stored, envelope);
  model::Release out;
  EXPECT_TRUE(Verify(kKindRelease, stored, signer.encoded_public_key(), out).ok());
  EXPECT_EQ(out.sequence, 2u);
}

TEST(VerifyTest, KnownAnswerFromRFC8032) {
  // Test 2 of RFC 8032, section 7.1: a one-byte message. Verifying the bare message (not
  // the domain-separated one) shows that the check is pure Ed25519.
  Signer signer =
      Signer::FromSeed(std::string("\x4c\xcd\x08\x9b\x28\xff\x96\xda\x9d\xb6\xc3\x46\xec\x11\x4e\x0f"
                                   "\x5b\x8a\x31\x9f\x35\xab\xa6\x24\xda\x8c\xf6\xed\x4f\xb8\xa6\xfb",
                                   32));
  // The public key is derived from the seed alone, so a mismatch here points to the key setup and
  // not to the signing.
  EXPECT_EQ(signer.encoded_public_key(),
            Base64Encode(std::string("\x3d\x40\x17\xc3\xe8\x43\x89\x5a\x92\xb7\x0a\xa7\x4d\x1b\x7e\xbc"
                                     "\x9c\x98\x2c\xcf\x2e\xc4\x96\x8c\xc0\xcd\x55\xf1\x2a\xf4\x66\x0c",
                                     32)));
  std::string signature = signer.SignRaw("\x72");
  // Ed25519 signatures are deterministic, so the same seed and message give the same 64 bytes and
  // can be compared with a fixed value.
  EXPECT_EQ(HexLower(signature),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  // And the agent's check accepts a domain-separated signature made with that key.
  Envelope envelope = signer.Seal(kKindMaintenance, "{}");
  EXPECT_TRUE(VerifySignature(kKindMaintenance, envelope, signer.encoded_public_key()).ok());
}

TEST(TrustTest, Validate) {
  TrustKeys keys;
  const std::string a = keys.updates.encoded_public_key();
  const std::string b = keys.licenses.encoded_public_key();
  const std::string raw = keys.updates.public_key();
  const std::string kBadKey = "invalid pinned public key";
  const std::string kSame = "license and update signing keys must be separate";
  // An empty error text stands for success.
  struct Case {
    std::string name;
    Trust trust;
    std::string error;
  };
  // Both positions get the same malformed keys, so a check that looked at only one of them would
  // fail. "AAAA" is valid base64 but only 3 bytes long, so it fails on length. The license key
  // that is not base64 keeps its 44 characters and has just its last one replaced.
  const std::vector<Case> cases = {
      {"two distinct keys", keys.trust(), ""},
      {"same key for both roles", Trust{a, a}, kSame},
      {"update key of 31 bytes", Trust{Base64Encode(raw.substr(0, 31)), b}, kBadKey},
      {"update key of 33 bytes", Trust{Base64Encode(raw + "x"), b}, kBadKey},
      {"license key of 31 bytes", Trust{a, Base64Encode(raw.substr(0, 31))}, kBadKey},
      {"license key of 33 bytes", Trust{a, Base64Encode(raw + "x")}, kBadKey},
      {"update key not base64", Trust{"!" + a.substr(1), b}, kBadKey},
      {"license key not base64", Trust{a, b.substr(0, 43) + "."}, kBadKey},
      {"both empty", Trust{"", ""}, kBadKey},
      // Keys are checked before they are compared: equal invalid texts are invalid keys.
      {"same invalid key", Trust{"AAAA", "AAAA"}, kBadKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.trust.Validate().text(), c.error);
  }
}

TEST(TrustTest, JsonKeys) {
  // At 8 and 12 characters neither text can hold a 32-byte key: encoding writes the fields as they
  // are, and only Validate judges them.
  Trust trust{"dXBkYXRl", "bGljZW5zZQ=="};
  auto text = json::Encode(trust);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"updates_ed25519":"dXBkYXRl","licenses_ed25519":"bGljZW5zZQ=="})");
  // Payload and signature are raw bytes in memory and base64 in JSON: the two bytes of "[]" become
  // "W10=", and 0x01 0x02 becomes "AQI=".
  auto envelope = json::Encode(Envelope{json::Bytes{"[]"}, json::Bytes{"\x01\x02"}});
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(*envelope, R"({"payload":"W10=","signature":"AQI="})");
}

}  // namespace
}  // namespace kesto::secure
