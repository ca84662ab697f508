#include "admin/admin.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "admin/key.h"
#include "base/base64.h"
#include "client/client.h"
#include "client/enrol.h"
#include "engine/engine.h"
#include "network/policy/policy.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "secure/digest.h"
#include "secure/files.h"

namespace kesto::tools {
namespace {

// Cuts the end first, then skips the start: " ab \n" shrinks to " ab", start becomes 1 and "ab" is
// returned. Text of white space alone is emptied by the first loop and comes back empty. The casts
// matter because isspace is undefined for negative char values.
std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// The lower-case SHA-256 and the size of an executable, read in one pass, refused when an
// agent would refuse to download it (empty, or larger than it takes).
Result<secure::FileDigest> DescribeFile(const std::string& path) {
  auto file = platform::OpenForRead(path);
  if (!file.ok()) return file.error();
  auto described = secure::HashFile(*file);
  if (!described.ok()) return described.error();
  // Both limits are inclusive, and the size tested is the one HashFile reported along with the
  // digest, not a separate look at the file.
  if (described->size < 1 || described->size > client::kMaxArtifactBytes) {
    return Error::Message(path + ": an artifact must hold 1 to " + std::to_string(client::kMaxArtifactBytes) +
                          " bytes");
  }
  return described;
}

}  // namespace

struct SigningKey::Key {
  Ed25519PrivateKey key;
};

Result<SigningKey> SigningKey::Load(const std::string& path) {
  auto bytes = secure::ReadBounded(path);
  if (!bytes.ok()) return bytes.error();
  const SecretBytes pem(std::move(*bytes));
  auto key = Ed25519PrivateKey::FromPem(pem.bytes());
  if (!key.ok()) return Error::Wrap(path, key.error());
  std::string public_key = Base64Encode(key->public_key());
  auto shared = std::make_shared<Key>(Key{std::move(*key)});
  return SigningKey(std::move(shared), std::move(public_key));
}

Result<secure::Envelope> SigningKey::Seal(std::string_view kind, std::string_view payload) const {
  auto signature = key_->key.Sign(secure::SignedMessage(kind, payload));
  if (!signature.ok()) return signature.error();
  secure::Envelope envelope{json::Bytes{std::string(payload)}, json::Bytes{std::move(*signature)}};
  // What agents will check, checked once here: a key or library fault never ships.
  if (Error err = secure::VerifySignature(kind, envelope, public_key_); !err.ok()) return err;
  return envelope;
}

Error WriteNewFile(const std::string& path, std::string_view data, uint32_t mode) {
  platform::FileSystem& fs = platform::SystemFileSystem();
  // This return comes before any cleanup, so a file that was already there is never removed by the
  // failure path below.
  auto file = fs.CreateExclusive(path);
  if (!file.ok()) return file.error();
  // The mode is set while the file is still empty, so private key text is not written under some
  // other mode.
  Error err = fs.SetMode(*file, mode);
  if (err.ok()) err = fs.Write(*file, data);
  if (err.ok()) err = fs.Sync(*file);
  // Close runs whatever happened before, or the handle would leak. Its error counts only when no
  // earlier step failed, so the caller sees the first cause. A failed Remove is ignored for the
  // same reason.
  if (Error closed = fs.Close(*file); err.ok()) err = closed;
  if (!err.ok()) static_cast<void>(fs.Remove(path));
  return err;
}

Result<std::string> MakeKeyPair(const std::string& prefix) {
  const std::string private_path = prefix + ".key";
  const std::string public_path = prefix + ".pub";
  std::error_code ec;
  // Checked first so that a refused pair leaves no half behind.
  if (std::filesystem::exists(public_path, ec)) return Error::Message(public_path + " already exists");
  const std::filesystem::path parent = std::filesystem::path(private_path).parent_path();
  if (!parent.empty()) {
    if (Error err = platform::SystemFileSystem().CreateDirectories(parent.string(), 0700); !err.ok())
      return err;
  }

  auto key = Ed25519PrivateKey::Generate();
  if (!key.ok()) return key.error();
  auto pem = key->ToPem();
  if (!pem.ok()) return pem.error();

  if (Error err = WriteNewFile(private_path, pem->bytes(), 0600); !err.ok()) return err;
  std::string encoded = Base64Encode(key->public_key());
  if (Error err = WriteNewFile(public_path, encoded + "\n", 0644); !err.ok()) {
    static_cast<void>(platform::SystemFileSystem().Remove(private_path));
    return err;
  }
  return encoded;
}

Result<std::string> ReadPublicKey(const std::string& path) {
  auto bytes = secure::ReadBounded(path);
  if (!bytes.ok()) return bytes.error();
  // MakeKeyPair ends the file with a line break, which must go before decoding. The decoded bytes
  // serve only as a check; the caller gets the base64 text.
  std::string key = Trimmed(std::move(*bytes));
  auto raw = Base64Decode(key);
  if (!raw || raw->size() != 32) return Error::Message(path + ": invalid pinned public key");
  return key;
}

Result<model::Definitions> SignDefinitions(const SigningKey& key, const std::string& draft,
                                           const std::string& out, const DefinitionsOptions& options,
                                           const Time& now) {
  model::Definitions definitions;
  if (Error err = secure::ReadJSON(draft, definitions); !err.ok()) return Error::Wrap("read " + draft, err);
  if (options.sequence != 0) definitions.sequence = options.sequence;
  if (definitions.created.IsZero()) definitions.created = now;
  if (definitions.expires.IsZero()) definitions.expires = definitions.created.Add(options.valid_for);
  if (definitions.sequence == 0) return Error::Message("definitions need a sequence number above 0");
  if (definitions.expires <= definitions.created)
    return Error::Message("expires_at must lie after created_at");
  if (definitions.expires <= now) return Error::Message("the definitions would be expired already");
  if (auto engine = engine::New(definitions); !engine.ok()) return engine.error();
  if (auto policy = network::Policy::New(definitions); !policy.ok()) return policy.error();

  auto payload = json::Encode(definitions);
  if (!payload.ok()) return payload.error();
  auto envelope = key.Seal(secure::kKindDefinitions, *payload);
  if (!envelope.ok()) return envelope.error();
  // Through a temporary file and one rename: a server serving out sees the old envelope
  // or the new one, never a part.
  if (Error err = secure::WriteJSON(out, *envelope); !err.ok()) return err;
  return definitions;
}

Result<model::Release> SignRelease(const SigningKey& key, const ReleaseOptions& options,
                                   const std::string& out, const Time& now) {
  if (options.sequence == 0) return Error::Message("a release needs a sequence number above 0");
  if (options.version.empty()) return Error::Message("a release needs a version");
  if (options.valid_for <= std::chrono::nanoseconds::zero())
    return Error::Message("a release must be valid for a while");
  model::Release release;
  release.sequence = options.sequence;
  release.version = options.version;
  release.created = now;
  release.expires = now.Add(options.valid_for);
  for (const ArtifactFile& file : options.artifacts) {
    if (file.os.empty() || file.arch.empty()) return Error::Message("an artifact needs an os and an arch");
    auto described = DescribeFile(file.path);
    if (!described.ok()) return described.error();
    release.artifacts.push_back(model::Artifact{file.os, file.arch, described->sha256, described->size});
    if (!options.artifacts_dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(options.artifacts_dir, ec);
      const auto target = std::filesystem::path(options.artifacts_dir) / described->sha256;
      if (!ec)
        std::filesystem::copy_file(file.path, target, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return Error::System(ec.value(), "copy", file.path);
    }
  }
  auto payload = json::Encode(release);
  if (!payload.ok()) return payload.error();
  auto envelope = key.Seal(secure::kKindRelease, *payload);
  if (!envelope.ok()) return envelope.error();
  // Through a temporary file and one rename: a server serving out sees the old envelope
  // or the new one, never a part.
  if (Error err = secure::WriteJSON(out, *envelope); !err.ok()) return err;
  return release;
}

Result<model::Maintenance> IssuePermit(const SigningKey& key, const PermitOptions& options,
                                       const std::string& out, const Time& now) {
  if (options.action != "stop" && options.action != "uninstall")
    return Error::Message("invalid maintenance action");
  if (!client::IsDeviceID(options.device_id)) {
    return Error::Message(
        "a permit needs the device ID from the device's config.json (64 lower-case hex digits)");
  }
  if (options.valid_for <= std::chrono::nanoseconds::zero() || options.valid_for > kMaxPermitValidity) {
    return Error::Message("a permit is valid for at most 15 minutes");
  }
  model::Maintenance permit;
  auto id = secure::Random();
  if (!id.ok()) return id.error();
  permit.id = std::move(*id);
  permit.device_id = options.device_id;
  permit.action = options.action;
  permit.issued = now;
  permit.expires = now.Add(options.valid_for);
  auto payload = json::Encode(permit);
  if (!payload.ok()) return payload.error();
  auto envelope = key.Seal(secure::kKindMaintenance, *payload);
  if (!envelope.ok()) return envelope.error();
  auto text = json::Encode(*envelope, json::Style::kIndented);
  if (!text.ok()) return text.error();
  if (Error err = WriteNewFile(out, *text + "\n", 0600); !err.ok()) return err;
  return permit;
}

Error WriteProfile(const Profile& profile, const std::string& out) {
  if (Error err = client::ValidateURL(profile.server); !err.ok()) return err;
  if (Error err = profile.trust.Validate(); !err.ok()) return err;
  Profile stored = profile;
  while (!stored.server.empty() && stored.server.back() == '/') stored.server.pop_back();
  auto text = json::Encode(stored, json::Style::kIndented);
  if (!text.ok()) return text.error();
  return secure::AtomicWrite(out, *text + "\n", 0644);
}

}  // namespace kesto::tools
