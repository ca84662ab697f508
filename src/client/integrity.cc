// The installed executable against a signed release: verification, pinning, and the
// preparation of an installation at setup. A manifest here is never judged by its window
// or sequence: a pinned manifest keeps vouching for its executable after it expires.

#include "base/version.h"
#include "client/client.h"
#include "platform/file.h"
#include "secure/digest.h"
#include "secure/files.h"

namespace kesto::client {
namespace {

// Compares one file with one manifest. The whole file is read before the artifact is
// looked up, so every verification costs the same whatever the manifest says.
Error VerifyReleaseExecutable(const std::string& path, const model::Release& release) {
  if (release.version != kVersion)
    return Error::Message("installed binary version does not match signed release");
  auto file = platform::OpenForRead(path);
  if (!file.ok()) return file.error();
  auto measured = secure::HashFile(*file);
  if (!measured.ok()) return measured.error();
  const model::Artifact* artifact = PlatformArtifact(release);
  if (artifact == nullptr) return Error::Message("signed release does not contain this platform");
  if (measured->size != artifact->size || measured->sha256 != artifact->sha256) {
    return Error::Message("agent executable integrity check failed");
  }
  return Error();
}

}  // namespace

Error Client::VerifyExecutable(const std::string& path, const std::string& manifest) const {
  secure::Envelope envelope;
  if (Error err = secure::ReadJSON(manifest, envelope); !err.ok()) return err;
  model::Release release;
  if (Error err = secure::Verify(secure::kKindRelease, envelope, config_.trust.updates, release); !err.ok())
    return err;
  return VerifyReleaseExecutable(path, release);
}

Error Client::VerifySelf(const std::string& path) const {
  // Only a pin that is not there lets release.json stand in: a pin that exists but cannot
  // be read or decoded is a failure of its own, never a reason to measure against a
  // manifest that a later download may have replaced.
  const std::string pinned = PathOf(kInstalledReleaseFile);
  auto info = platform::StatNoFollow(pinned);
  if (!info.ok() && info.error().IsNotFound()) return VerifyExecutable(path, PathOf(kReleaseFile));
  return VerifyExecutable(path, pinned);
}

Error Client::PinInstallation(const std::string& path) const {
  // The manifest is read once: the copy that was verified against the executable is the
  // copy that is pinned, even when another process replaces release.json meanwhile.
  secure::Envelope envelope;
  if (Error err = secure::ReadJSON(PathOf(kReleaseFile), envelope); !err.ok()) return err;
  model::Release release;
  if (Error err = secure::Verify(secure::kKindRelease, envelope, config_.trust.updates, release); !err.ok())
    return err;
  if (Error err = VerifyReleaseExecutable(path, release); !err.ok()) return err;
  return secure::WriteJSON(PathOf(kInstalledReleaseFile), envelope, fs_);
}

Error Client::PrepareInstallation(const Context& ctx, const std::string& executable) const {
  if (auto updated = Update(ctx); !updated.ok()) return updated.error();
  auto accepted = AcceptRelease(ctx);
  if (!accepted.ok()) return accepted.error();
  // Checked before anything is cached: a release that does not describe this executable
  // leaves both manifests as they were.
  if (Error err = VerifyReleaseExecutable(executable, accepted->release); !err.ok()) return err;
  if (Error err = secure::WriteJSON(PathOf(kReleaseFile), accepted->envelope, fs_); !err.ok()) return err;
  return PinInstallation(executable);
}

}  // namespace kesto::client
