// The administrator's Ed25519 keys on every platform: a key file as OpenSSL writes it
// loads and signs as the published test vector says, new keys sign what the agent
// verifies, key files are never replaced, and anything but an Ed25519 private key in PEM
// form is refused.

#include "admin/key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "base/base64.h"
#include "base/hex.h"
#include "secure/crypto.h"
#include "secure/envelope.h"
#include "support/temp_dir.h"
#include "tools/vector_key.h"

namespace kesto::tools {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

using vector_key::kEmptySignatureHex;
using vector_key::kPublicKeyHex;
using vector_key::kSeedHex;
constexpr std::string_view kVectorPem = vector_key::kPem;

std::string Bytes(std::string_view hex) {
  auto bytes = DecodeHex(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(std::string());
}

// PEM text of the DER given in hexadecimal, in lines of line_length characters.
std::string Pem(std::string_view label, std::string_view der_hex, size_t line_length = 64) {
  const std::string body = Base64Encode(Bytes(der_hex));
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t at = 0; at < body.size(); at += line_length) pem += body.substr(at, line_length) + "\n";
  return pem + "-----END " + std::string(label) + "-----\n";
}

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The DER of an Ed25519 PKCS#8 key up to its seed.
const std::string kPrefixHex = "302e020100300506032b657004220420";

TEST(Ed25519Key, AKeyFileAsOpenSSLWritesItSignsAsTheTestVectorSays) {
  auto key = Ed25519PrivateKey::FromPem(kVectorPem);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(HexLower(key->public_key()), kPublicKeyHex);
  auto signature = key->Sign("");
  ASSERT_TRUE(signature.ok()) << signature.error().text();
  EXPECT_EQ(HexLower(*signature), kEmptySignatureHex);
  // Written back byte for byte: a key file moves between platforms unchanged.
  auto pem = key->ToPem();
  ASSERT_TRUE(pem.ok()) << pem.error().text();
  EXPECT_EQ(pem->bytes(), kVectorPem);
  EXPECT_EQ(Pem("PRIVATE KEY", kPrefixHex + std::string(kSeedHex)), kVectorPem);

  // Through the tool's own loading and sealing, checked with the agent's verifier.
  TempDir dir;
  auto loaded = SigningKey::Load(dir.WriteFile("vector.key", kVectorPem));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->public_key(), Base64Encode(Bytes(kPublicKeyHex)));
  auto envelope = loaded->Seal(secure::kKindMaintenance, "{}");
  ASSERT_TRUE(envelope.ok()) << envelope.error().text();
  EXPECT_TRUE(secure::VerifySignature(secure::kKindMaintenance, *envelope, loaded->public_key()).ok());
}

TEST(Ed25519Key, LineBreaksOfEitherKindAreRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LF", std::string(kVectorPem)},
      {"CR LF", Replaced(std::string(kVectorPem), "\n", "\r\n")},
      {"no break after the END line", std::string(kVectorPem.substr(0, kVectorPem.size() - 1))},
  };
  for (const auto& [name, pem] : cases) {
    SCOPED_TRACE(name);
    auto key = Ed25519PrivateKey::FromPem(pem);
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(HexLower(key->public_key()), kPublicKeyHex);
  }
}

TEST(Ed25519Key, NewKeysSignWhatTheAgentVerifiesAndSurviveTheirPem) {
  auto first = Ed25519PrivateKey::Generate();
  auto second = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(first->public_key().size(), 32u);
  EXPECT_NE(first->public_key(), second->public_key());

  const std::string message = secure::SignedMessage(secure::kKindDefinitions, "{\"sequence\":1}");
  auto signature = first->Sign(message);
  ASSERT_TRUE(signature.ok()) << signature.error().text();
  ASSERT_EQ(signature->size(), 64u);
  EXPECT_TRUE(secure::crypto::VerifyEd25519(first->public_key(), message, *signature));
  EXPECT_FALSE(secure::crypto::VerifyEd25519(second->public_key(), message, *signature));
  EXPECT_FALSE(secure::crypto::VerifyEd25519(first->public_key(), message + " ", *signature));

  // The PEM holds the same key: it loads to the same public key and, Ed25519 being
  // deterministic, the same signature.
  auto pem = first->ToPem();
  ASSERT_TRUE(pem.ok()) << pem.error().text();
  EXPECT_EQ(pem->bytes().size(), kVectorPem.size());
  EXPECT_EQ(pem->bytes().rfind("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI", 0), 0u) << pem->bytes();
  auto again = Ed25519PrivateKey::FromPem(pem->bytes());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->public_key(), first->public_key());
  EXPECT_EQ(again->Sign(message).value(), *signature);
}

TEST(Ed25519Key, MadeKeyPairsLoadAndAnExistingHalfIsNeverReplaced) {
  TempDir dir;
  auto made = MakeKeyPair(dir.Join("keys/updates"));
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto loaded = SigningKey::Load(dir.Join("keys/updates.key"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->public_key(), *made);
  EXPECT_EQ(ReadPublicKey(dir.Join("keys/updates.pub")).value(), *made);

  // Either half of a pair already there: nothing is written, and what was there stays.
  struct Case {
    std::string name;
    std::string existing;  // the suffix of the file that is there
    std::string missing;   // the suffix of the file that must not appear
  };
  const Case cases[] = {
      {"private key there", ".key", ".pub"},
      {"public key there", ".pub", ".key"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "taken-" + std::to_string(n++) + "/pair";
    const std::string prefix = dir.Join(name);
    const std::string existing = dir.WriteFile(name + c.existing, "keep\n");
    auto again = MakeKeyPair(prefix);
    ASSERT_FALSE(again.ok());
    if (c.existing == ".key") {
      EXPECT_TRUE(again.error().Is(ErrorKind::kAlreadyExists)) << again.error().text();
    } else {
      EXPECT_EQ(again.error().text(), prefix + ".pub already exists");
    }
    EXPECT_EQ(ReadFile(existing), "keep\n");
    EXPECT_FALSE(fs::exists(prefix + c.missing));
  }
  // The first pair, made again, is refused and left as it was.
  const std::string before = ReadFile(dir.path() / "keys/updates.key");
  EXPECT_FALSE(MakeKeyPair(dir.Join("keys/updates")).ok());
  EXPECT_EQ(ReadFile(dir.path() / "keys/updates.key"), before);
}

TEST(Ed25519Key, AnythingButAnEd25519PrivateKeyIsRefused) {
  const std::string seed = std::string(kSeedHex);
  const std::string pub = std::string(kPublicKeyHex);
  struct Case {
    std::string name;
    std::string pem;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no PEM at all", "just text\n"},
      {"BEGIN and END only", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"},
      {"no END line",
       "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"},
      {"END of another label", Replaced(std::string(kVectorPem), "END PRIVATE", "END PUBLIC")},
      {"the public key", Pem("PUBLIC KEY", "302a300506032b6570032100" + pub)},
      {"an X25519 key", Pem("PRIVATE KEY", "302e020100300506032b656e04220420" + seed)},
      {"an Ed448 key", Pem("PRIVATE KEY", "3047020100300506032b6571043b0439" + seed + seed.substr(0, 50))},
      {"a seed of 31 bytes", Pem("PRIVATE KEY", "302d020100300506032b65700421041f" + seed.substr(0, 62))},
      {"a seed of 33 bytes", Pem("PRIVATE KEY", "302f020100300506032b657004230421" + seed + "00")},
      {"DER cut short", Pem("PRIVATE KEY", kPrefixHex + seed.substr(0, 62))},
      {"not base64", Replaced(std::string(kVectorPem), "MC4C", "MC4*")},
      {"base64 cut short", Replaced(std::string(kVectorPem), "rn9g\n", "\n")},
      {"an RSA label", Replaced(std::string(kVectorPem), "PRIVATE KEY", "RSA PRIVATE KEY")},
      {"version 1 with the public key",
       Pem("PRIVATE KEY", "3051020101300506032b657004220420" + seed + "812100" + pub)},
      {"algorithm parameters",
       Pem("PRIVATE KEY", "3030020100300706032b65700500" + std::string("04220420") + seed)},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ed25519PrivateKey::FromPem(c.pem).error().text(), "not an Ed25519 private key in PEM form");
    const std::string path = dir.WriteFile("bad-" + std::to_string(n++) + ".key", c.pem);
    EXPECT_EQ(SigningKey::Load(path).error().text(), path + ": not an Ed25519 private key in PEM form");
  }
}

#if defined(_WIN32)
// Forms that OpenSSL reads but the Windows reader refuses: it takes exactly what either
// platform's tool writes, so that nothing else can pass for a key there.
TEST(Ed25519Key, TheWindowsReaderTakesOnlyTheWrittenForm) {
  const std::string seed = std::string(kSeedHex);
  struct Case {
    std::string name;
    std::string pem;
  };
  const std::vector<Case> cases = {
      {"text before BEGIN", "key:\n" + std::string(kVectorPem)},
      {"text after END", std::string(kVectorPem) + "more\n"},
      {"a blank line after END", std::string(kVectorPem) + "\n"},
      {"a blank line inside", Replaced(std::string(kVectorPem), "KEY-----\nMC4C", "KEY-----\n\nMC4C")},
      {"a space after a line", Replaced(std::string(kVectorPem), "rn9g\n", "rn9g \n")},
      {"lines of 32 characters", Pem("PRIVATE KEY", kPrefixHex + seed, 32)},
      {"a lone CR", Replaced(std::string(kVectorPem), "rn9g\n", "rn9g\r\r\n")},
      {"a long-form length", Pem("PRIVATE KEY", "30812e020100300506032b657004220420" + seed)},
      {"bytes after the DER", Pem("PRIVATE KEY", kPrefixHex + seed + "00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ed25519PrivateKey::FromPem(c.pem).error().text(), "not an Ed25519 private key in PEM form");
  }
}
#endif

}  // namespace
}  // namespace kesto::tools
