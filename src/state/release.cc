// Signed releases: the acceptance rule for release manifests and their store.

#include "state/release.h"

#include "platform/executable.h"
#include "platform/path.h"
#include "secure/files.h"

namespace kesto::state {
namespace {

const char kInvalidRelease[] = "invalid or expired release";
const char kRollback[] = "release rollback rejected";

}  // namespace

// The result points into release.artifacts, so it is valid only while that release lives and its
// artifacts stay unchanged.
const model::Artifact* PlatformArtifact(const model::Release& release) {
  for (const model::Artifact& artifact : release.artifacts) {
    if (artifact.os == platform::kArtifactOS && artifact.arch == platform::kArtifactArch) return &artifact;
  }
  return nullptr;
}

Result<model::Release> CheckRelease(const secure::Envelope& fetched, std::string_view update_key, Time now) {
  model::Release release;
  if (Error err = secure::Verify(secure::kKindRelease, fetched, update_key, release); !err.ok()) return err;
  // The bounds differ at equality: a release expiring exactly now is refused, while one created
  // exactly kClockSkew ahead of now still passes.
  if (release.sequence == 0 || release.expires <= now || release.expires <= release.created ||
      release.created > now.Add(secure::kClockSkew)) {
    return Error::Message(kInvalidRelease);
  }
  return release;
}

Error CheckReleaseRollback(const secure::Envelope& fetched, const model::Release& release,
                           const secure::Envelope& stored, std::string_view update_key) {
  // The stored manifest is the reference only while it verifies; its own window is not
  // looked at, since it only has to say how far releases have moved.
  model::Release current;
  // A stored manifest that fails to verify blocks the new release instead of being skipped, since
  // skipping it would drop the rollback check.
  if (Error err = secure::Verify(secure::kKindRelease, stored, update_key, current); !err.ok()) return err;
  if (release.sequence < current.sequence) return Error::Message(kRollback);
  // With sequence 7 stored, 6 is refused above, 8 passes, and 7 passes only with an identical
  // payload, so fetching the current release again is no error.
  if (release.sequence == current.sequence && fetched.payload.data != stored.payload.data) {
    return Error::Message(kRollback);
  }
  return Error();
}

std::string ReleaseStore::PathOf(std::string_view name) const { return platform::JoinPath(dir_, name); }

Result<model::Release> ReleaseStore::Accept(const secure::Envelope& fetched) const {
  auto release = CheckRelease(fetched, update_key_, clock_());
  if (!release.ok()) return release.error();

  secure::Envelope cached;
  if (Error err = secure::ReadJSON(PathOf(kReleaseFile), cached); !err.ok()) {
    // With no release.json there is nothing to roll back from; any other read error refuses the
    // release, because its sequence cannot be compared.
    if (err.IsNotFound()) return release;
    return err;
  }
  if (Error err = CheckReleaseRollback(fetched, *release, cached, update_key_); !err.ok()) return err;
  return release;
}

// Nothing is checked here and Accept writes nothing, so callers must pass only an envelope that
// Accept has taken.
Error ReleaseStore::Store(const secure::Envelope& envelope) const {
  return secure::WriteJSON(PathOf(kReleaseFile), envelope, fs_);
}

std::vector<std::string> ReleaseStore::StateFiles() const {
  return {PathOf(kReleaseFile), PathOf(kInstalledReleaseFile)};
}

}  // namespace kesto::state
