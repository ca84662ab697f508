#pragma once
// The release store of a state directory: release.json holds the envelope of the last
// accepted release manifest, exactly as the server sent it, and moves only forward;
// installed-release.json pins the manifest the installed executable was verified against.
//
// A release manifest is accepted only when it verifies with the update key, its window is
// sane (sequence above 0, expiry after creation and after now, creation at most five
// minutes ahead of now, one reading of the clock) and it does not roll back release.json
// (a lower sequence, or the same sequence with other bytes: "release rollback rejected").
// A manifest is never judged by its window or sequence when an executable is verified
// against it: a pinned manifest keeps vouching for its executable after it expires.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "model/records.h"
#include "platform/file_system.h"
#include "secure/envelope.h"

namespace kesto::state {

inline constexpr std::string_view kReleaseFile = "release.json";
inline constexpr std::string_view kInstalledReleaseFile = "installed-release.json";

// The executable of this build's platform in a release: the first artifact whose os and
// arch equal this build's names byte for byte (platform::kArtifactOS, kArtifactArch);
// later matches are ignored. nullptr when there is none.
const model::Artifact* PlatformArtifact(const model::Release& release);

// A fetched release manifest: verified with update_key and decoded (Verify's errors), with
// a sequence above 0, an expiry after its creation and after now, and a creation at most
// five minutes ahead of now ("invalid or expired release").
Result<model::Release> CheckRelease(const secure::Envelope& fetched, std::string_view update_key, Time now);

// A release accepted by CheckRelease against the manifest stored before: the stored one
// must verify with update_key (Verify's error); a lower sequence, or the same sequence with
// other payload bytes, is "release rollback rejected".
Error CheckReleaseRollback(const secure::Envelope& fetched, const model::Release& release,
                           const secure::Envelope& stored, std::string_view update_key);

// The executable at path against release: version "0.1.1", this platform's artifact, size
// and SHA-256. The whole file is read before the artifact is looked up.
Error VerifyReleaseExecutable(const std::string& path, const model::Release& release);

class ReleaseStore {
 public:
  // The store of dir, verifying with update_key, reading the time from clock (never empty)
  // and writing through fs. Holds nothing mutable; any thread may use it.
  ReleaseStore(std::string dir, std::string update_key, std::function<Time()> clock, platform::FileSystem& fs)
      : dir_(std::move(dir)), update_key_(std::move(update_key)), clock_(std::move(clock)), fs_(fs) {}

  // fetched accepted: CheckRelease at one reading of the clock, then CheckReleaseRollback
  // against release.json when there is one (its read error when it cannot be read).
  Result<model::Release> Accept(const secure::Envelope& fetched) const;

  // Stores an accepted manifest as release.json, replacing it in one step.
  Error Store(const secure::Envelope& envelope) const;

  // The paths of release.json and installed-release.json, which nothing else may become.
  std::vector<std::string> StateFiles() const;

  // Verifies the executable at path against the pinned installed-release.json, or, only
  // when that does not exist, against release.json. Timestamps and sequence are not looked at.
  Error VerifySelf(const std::string& path) const;

  // Verifies path against release.json and pins that very manifest as
  // installed-release.json; on failure the pin is left as it was.
  Error Pin(const std::string& path) const;

 private:
  std::string PathOf(std::string_view name) const;
  Error VerifyExecutable(const std::string& path, const std::string& manifest) const;

  const std::string dir_;
  const std::string update_key_;
  const std::function<Time()> clock_;
  platform::FileSystem& fs_;  // the manifests are written through it
};

}  // namespace kesto::state
