// The verified download of this platform's executable from the current release.

#include <optional>

#include "base/hex.h"
#include "client/client.h"
#include "platform/file.h"
#include "secure/digest.h"
#include "secure/envelope.h"
#include "secure/files.h"

namespace kesto::client {
namespace {

const char kNoArtifact[] = "missing or invalid platform artifact";
const char kRejected[] = "artifact download rejected";
const char kMismatch[] = "artifact size or SHA256 mismatch";

// Receives the artifact: the status decides before anything is created; the body goes into
// a new file (secure::NewFile, so that nothing partial ever stands under the destination's
// name, even when the process is killed) and the hasher in one pass, at most size + 1
// bytes of it, so a body longer than the manifest says shows itself without being read to
// its end.
class ArtifactSink final : public ResponseSink {
 public:
  ArtifactSink(platform::FileSystem& fs, const std::string& destination, int64_t size,
               std::vector<std::string> protected_files)
      : fs_(fs),
        destination_(destination),
        limit_(static_cast<uint64_t>(size) + 1),
        protected_files_(std::move(protected_files)) {}

  // Removes the file again once it has its name, unless Keep was called; before that the
  // NewFile removes its temporary file itself.
  ~ArtifactSink() override {
    if (placed_ && !kept_) static_cast<void>(fs_.Remove(destination_));
  }
  ArtifactSink(const ArtifactSink&) = delete;
  ArtifactSink& operator=(const ArtifactSink&) = delete;

  Error OnStatus(int status) override {
    if (status != 200) return Error::Message(kRejected);
    auto created = secure::NewFile::Create(destination_, fs_);
    if (!created.ok()) return created.error();
    file_.emplace(std::move(*created));
    auto hasher = secure::Sha256::New();
    if (!hasher.ok()) return hasher.error();
    hasher_.emplace(std::move(*hasher));
    return Error();
  }

  Result<Flow> OnBody(std::string_view piece) override {
    const uint64_t room = limit_ - copied_;
    if (piece.size() > room) piece = piece.substr(0, static_cast<size_t>(room));
    if (Error err = file_->Write(piece); !err.ok()) return err;
    if (Error err = hasher_->Update(piece); !err.ok()) return err;
    copied_ += piece.size();
    return copied_ >= limit_ ? Flow::kEnough : Flow::kMore;
  }

  // After a complete exchange: the size and digest, then the file flushed and given its
  // name.
  Error Finish(const model::Artifact& artifact) {
    if (!hasher_) return Error::Message(kMismatch);
    auto digest = hasher_->Finish();
    if (!digest.ok()) return digest.error();
    if (copied_ != static_cast<uint64_t>(artifact.size) || *digest != artifact.sha256) {
      return Error::Message(kMismatch);
    }
    if (Error err = file_->Commit(); !err.ok()) return err;
    placed_ = true;
    return RefuseStateFile();
  }

  void Keep() { kept_ = true; }

 private:
  // A destination that is the state directory's own release manifest or pin (possible only
  // while that file did not exist) would have the executable replaced by, or mistaken for,
  // a manifest: refused by identity, however the path is spelled, and removed again.
  Error RefuseStateFile() {
    auto created = platform::StatNoFollow(destination_);
    if (!created.ok()) return created.error();
    for (const std::string& path : protected_files_) {
      auto info = platform::StatNoFollow(path);
      if (info.ok() && info->SameFile(*created)) {
        return Error::Message("download destination is the state file " + path);
      }
    }
    return Error();
  }

  platform::FileSystem& fs_;
  const std::string& destination_;
  const uint64_t limit_;
  const std::vector<std::string> protected_files_;
  std::optional<secure::NewFile> file_;  // from a status of 200 on
  bool placed_ = false;                  // the file has its name
  bool kept_ = false;
  std::optional<secure::Sha256> hasher_;
  uint64_t copied_ = 0;
};

}  // namespace

Error Client::Download(const Context& ctx, const std::string& destination) const {
  auto accepted = AcceptRelease(ctx);
  if (!accepted.ok()) return accepted.error();
  const model::Artifact* artifact = state::PlatformArtifact(accepted->release);
  if (artifact == nullptr || !IsDigestText(artifact->sha256) || artifact->size < 1 ||
      artifact->size > kMaxArtifactBytes) {
    return Error::Message(kNoArtifact);
  }

  HttpRequest request;
  request.method = "GET";
  request.url = URLOf("/v1/artifacts/" + artifact->sha256);
  // Sent even with an empty token: the artifact store may tell devices apart by it.
  request.headers.push_back("Authorization: Bearer " + config_.token);

  ArtifactSink sink(fs_, destination, artifact->size, releases_.StateFiles());
  if (Error err = http_->Send(ctx, request, sink); !err.ok()) return err;
  if (Error err = sink.Finish(*artifact); !err.ok()) return err;
  if (Error err = releases_.Store(accepted->envelope); !err.ok()) return err;
  sink.Keep();
  return Error();
}

}  // namespace kesto::client
