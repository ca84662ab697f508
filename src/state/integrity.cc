// The installed executable against a signed release: verification and pinning.

#include "base/version.h"
#include "platform/file.h"
#include "platform/path.h"
#include "secure/digest.h"
#include "secure/files.h"
#include "state/release.h"

namespace kesto::state {

Error VerifyReleaseExecutable(const std::string& path, const model::Release& release) {
  // The whole file is read before the artifact is looked up, so every verification costs
  // the same whatever the manifest says.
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

Error ReleaseStore::VerifyExecutable(const std::string& path, const std::string& manifest) const {
  secure::Envelope envelope;
  if (Error err = secure::ReadJSON(manifest, envelope); !err.ok()) return err;
  model::Release release;
  if (Error err = secure::Verify(secure::kKindRelease, envelope, update_key_, release); !err.ok()) return err;
  return VerifyReleaseExecutable(path, release);
}

Error ReleaseStore::VerifySelf(const std::string& path) const {
  // Only a pin that is not there lets release.json stand in: a pin that exists but cannot
  // be read or decoded is a failure of its own, never a reason to measure against a
  // manifest that a later download may have replaced.
  const std::string pinned = PathOf(kInstalledReleaseFile);
  auto info = platform::StatNoFollow(pinned);
  if (!info.ok() && info.error().IsNotFound()) return VerifyExecutable(path, PathOf(kReleaseFile));
  return VerifyExecutable(path, pinned);
}

Error ReleaseStore::Pin(const std::string& path) const {
  // The manifest is read once: the copy that was verified against the executable is the
  // copy that is pinned, even when another process replaces release.json meanwhile.
  secure::Envelope envelope;
  if (Error err = secure::ReadJSON(PathOf(kReleaseFile), envelope); !err.ok()) return err;
  model::Release release;
  if (Error err = secure::Verify(secure::kKindRelease, envelope, update_key_, release); !err.ok()) return err;
  if (Error err = VerifyReleaseExecutable(path, release); !err.ok()) return err;
  return secure::WriteJSON(PathOf(kInstalledReleaseFile), envelope, fs_);
}

}  // namespace kesto::state
