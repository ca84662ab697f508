// Signed releases and the verified download, against the real local server on loopback.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "client/client.h"
#include "helpers.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "support/loopback_server.h"
#include "support/settable_clock.h"
#include "support/signing.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace kesto::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::ReadFile;
using testing::TempDir;

// The tests compare errors by their whole text, so rewording one of these in the client has to be
// matched here.
constexpr char kInvalid[] = "invalid or expired release";
constexpr char kRollback[] = "release rollback rejected";
constexpr char kNoArtifact[] = "missing or invalid platform artifact";
constexpr char kRejected[] = "artifact download rejected";
constexpr char kMismatch[] = "artifact size or SHA256 mismatch";

// One state directory, one signing key set and one server serve a whole test, so what one download
// caches is the reference for the next. Members are destroyed in reverse order: client_ goes
// before the clock, server and directories it was built from.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = MakeClient(nullptr); }

  // Clients made here share state_, so a second one sees the release.json that an earlier one
  // left. The empty string is the token, which the bearer test below relies on. A file system
  // passed in stays the caller's and has to outlive the client.
  std::unique_ptr<Client> MakeClient(platform::FileSystem* files) {
    return ClientFor(state_.path().string(), server_.origin(), keys_.trust(), "",
                     ClientOptions{clock_.AsFunction(), files, {}});
  }

  // A new output path for each attempt.
  std::string Output() { return scratch_.Join("kesto-" + std::to_string(++outputs_)); }

  // Counts from the start of the server, not from the last download. Tests that expect downloads
  // therefore take the number before and compare it afterwards.
  size_t ArtifactRequests() const {
    size_t n = 0;
    for (const auto& served : server_.served())
      if (served.request.path().starts_with("/v1/artifacts/")) ++n;
    return n;
  }

  // Tests ask this before reading the text wherever the file may be missing, and let an empty text
  // stand for no cached release.
  bool Cached() const { return fs::exists(state_.path() / "release.json"); }
  std::string CachedText() const { return ReadFile(state_.path() / "release.json"); }

  // Without the artifact only the signed manifest is published, and the test has to put the
  // artifact file in place itself. That is how a body can be served that disagrees with its
  // digest.
  secure::Envelope Publish(const model::Release& release, bool with_artifact = true) {
    return with_artifact ? PublishRelease(server_, keys_.updates, release, bytes_)
                         : PublishRelease(server_, keys_.updates, release);
  }

  TempDir state_;
  TempDir scratch_;
  testing::TrustKeys keys_;
  LoopbackServer server_;
  testing::SettableClock clock_;
  std::unique_ptr<Client> client_;
  int outputs_ = 0;
  // 1014 bytes: 1000 times k and the 14 of the text. The size and digest in the manifests are
  // expected to match exactly these bytes unless a test changes them.
  const std::string bytes_ = std::string(1000, 'k') + "the executable";
};

// The steps depend on their order, because each accepted release becomes the reference for the
// later ones. Sequence 5 is cached first, then 6, then 7, which is why the very manifest that
// opened the table is a rollback at its end (5 is below 7).
TEST_F(ReleaseTest, AcceptanceRuleTable) {
  // The steps' times are offsets from this one reading and the test does not set the clock again,
  // so limits can be checked to the nanosecond.
  const Time now = clock_.Get();
  const model::Release first = ReleaseFor(5, bytes_, now.Add(-1h));
  model::Release changed = first;  // the same sequence, one value (so some bytes) different
  // A later expiry keeps the manifest valid on its own. Only the comparison with the cached one of
  // the same sequence can refuse it.
  changed.expires = changed.expires.Add(1s);

  struct Step {
    std::string name;
    model::Release release;
    std::string want;  // empty: downloaded and cached
    // Null means the updates key, the one that releases are normally signed with.
    const testing::Signer* signer = nullptr;
  };
  // The last argument of ReleaseFor is the lifetime. Created two hours ago with 2h, a release ends
  // exactly now and is already refused, so it is valid only while the time is before its expiry. A
  // creation time may lie up to and including five minutes ahead. Refused steps with sequence 9
  // are above the cached 5, so a rollback cannot be what refuses them.
  const Step steps[] = {
      {"no cached release yet", first, ""},
      {"the same manifest again", first, ""},
      {"same sequence, other bytes", changed, kRollback},
      {"sequence one lower", ReleaseFor(4, bytes_, now.Add(-1h)), kRollback},
      {"sequence 0", ReleaseFor(0, bytes_, now.Add(-1h)), kInvalid},
      {"expiry equal to creation", ReleaseFor(9, bytes_, now.Add(-1h), 0s), kInvalid},
      {"expired a second ago", ReleaseFor(9, bytes_, now.Add(-2h), 2h - 1s), kInvalid},
      {"expiring exactly now", ReleaseFor(9, bytes_, now.Add(-2h), 2h), kInvalid},
      {"created six minutes ahead", ReleaseFor(9, bytes_, now.Add(6min)), kInvalid},
      {"created five minutes and a nanosecond ahead", ReleaseFor(9, bytes_, now.Add(5min + 1ns)), kInvalid},
      {"signed with the administration key", ReleaseFor(9, bytes_, now), "signature verification failed",
       &keys_.licenses},
      {"created four minutes ahead, higher sequence", ReleaseFor(6, bytes_, now.Add(4min)), ""},
      {"created exactly five minutes ahead", ReleaseFor(7, bytes_, now.Add(5min)), ""},
      {"the first manifest after a newer one", first, kRollback},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = Cached() ? CachedText() : "";
    const size_t requests = ArtifactRequests();
    // The matching artifact is published for refused steps too, so a refusal comes from the
    // manifest and not from a file that is missing on the server.
    const secure::Envelope served =
        PublishRelease(server_, step.signer != nullptr ? *step.signer : keys_.updates, step.release, bytes_);
    const std::string output = Output();
    const Error err = client_->Download(Context(), output);
    if (step.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(ReadFile(output), bytes_);
      secure::Envelope cached;
      // Compared after decoding, so the layout of release.json is free while its payload and
      // signature are not.
      ASSERT_TRUE(json::Decode(CachedText(), cached).ok());
      EXPECT_EQ(cached, served) << "release.json holds the envelope exactly as served";
    } else {
      // A refusal has to leave no trace: no output, no request for the artifact, and the cached
      // text byte for byte as it was before the step.
      EXPECT_EQ(err.text(), step.want);
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(ArtifactRequests(), requests) << "refused before the artifact was asked for";
      EXPECT_EQ(Cached() ? CachedText() : "", before);
    }
  }
}

TEST_F(ReleaseTest, ACachedManifestThatDoesNotVerifyBlocksEveryRelease) {
  // Sequence 2 is above the 1 in the foreign manifest below. By the numbers alone the download
  // would be allowed, so the failure must come from the cached file itself.
  Publish(ReleaseFor(2, bytes_, clock_.Get()));
  // A newly made Signer has a key that the client was not told to trust, so this manifest is well
  // formed but fails verification.
  auto foreign = json::Encode(testing::Signer().SealRecord("release", ReleaseFor(1, bytes_, clock_.Get())),
                              json::Style::kIndented);
  ASSERT_TRUE(foreign.ok());
  // The reference is never replaced by what the server says, whatever the cache holds.
  for (const std::string& cached : {*foreign + "\n", std::string("not json")}) {
    state_.WriteFile("release.json", cached);
    const std::string output = Output();
    const Error err = client_->Download(Context(), output);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(CachedText(), cached);
    EXPECT_FALSE(fs::exists(output));
  }
  // The loop ended with text that is not JSON, so the foreign manifest is put back to pin down its
  // exact error. The loop checks only that both contents fail, since they fail for different
  // reasons.
  state_.WriteFile("release.json", *foreign + "\n");
  EXPECT_EQ(client_->Download(Context(), Output()).text(), "signature verification failed");
}

// Every case publishes sequence 3 with different content. That works only because no case gets as
// far as caching a release; otherwise the second one would be refused as a rollback instead.
TEST_F(ReleaseTest, ArtifactRulesAreCheckedBeforeAnyRequest) {
  const std::string os(platform::kArtifactOS), arch(platform::kArtifactArch);
  std::string capital_os = os;
  // Moves a lower-case ASCII letter to its capital, l to L for example. It needs a platform name
  // that starts with a lower-case letter.
  capital_os[0] = static_cast<char>(capital_os[0] - 'a' + 'A');
  const std::string digest = secure::Hash(bytes_);
  const auto size = static_cast<int64_t>(bytes_.size());

  struct Case {
    std::string name;
    std::vector<model::Artifact> artifacts;
  };
  // Sizes must be from 1 to kMaxArtifactBytes, and the digest must be 64 hex digits. In the last
  // case a good entry follows a bad one for the same platform: the first match decides, and the
  // client does not go on looking.
  const Case cases[] = {
      {"no artifacts", {}},
      {"another platform only", {{"plan9", arch, digest, size}}},
      {"operating system with a capital letter", {{capital_os, arch, digest, size}}},
      {"x86_64 as the architecture", {{os, "x86_64", digest, size}}},
      {"size 0", {{os, arch, digest, 0}}},
      {"size -1", {{os, arch, digest, -1}}},
      {"size 128 MiB and one byte", {{os, arch, digest, kMaxArtifactBytes + 1}}},
      {"62-digit digest", {{os, arch, digest.substr(0, 62), size}}},
      {"digest with a non-hex digit", {{os, arch, digest.substr(0, 63) + "g", size}}},
      {"the first match is the bad one", {{os, arch, digest, 0}, {os, arch, digest, size}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Release release = ReleaseFor(3, bytes_, clock_.Get());
    // Replaced before Publish signs the release, so the signature holds and only the artifact
    // rules can refuse it.
    release.artifacts = c.artifacts;
    Publish(release);
    const std::string output = Output();
    EXPECT_EQ(client_->Download(Context(), output).text(), kNoArtifact);
    EXPECT_EQ(ArtifactRequests(), 0u);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(Cached());
  }
}

// These manifests pass every rule, so each case does make its request, and the fault shows only
// once the body is compared with the manifest.
TEST_F(ReleaseTest, ArtifactBodyMustMatchSizeAndDigestExactly) {
  const std::string digest = secure::Hash(bytes_);
  // The same digest in another spelling. It passes as hex digits and is requested as written, but
  // the final comparison is of text, so it does not match.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::string served;  // what the server sends for the artifact
    std::string sha256;  // what the manifest says
    int64_t size;
    std::string want;  // empty: success
  };
  const auto size = static_cast<int64_t>(bytes_.size());
  // The manifest normally declares 1014 bytes, so the first two cases send 1013 and 1015. A size
  // of exactly 128 MiB is allowed by the rules: the artifact is requested, and the download fails
  // only because 1014 bytes arrive.
  const Case cases[] = {
      {"one byte short", bytes_.substr(1), digest, size, kMismatch},
      {"one byte too many", bytes_ + "x", digest, size, kMismatch},
      {"same length, one byte changed", "K" + bytes_.substr(1), digest, size, kMismatch},
      {"digest written in upper case", bytes_, upper, size, kMismatch},
      {"size at the 128 MiB bound", bytes_, digest, kMaxArtifactBytes, kMismatch},
      {"exact", bytes_, digest, size, ""},
  };
  uint64_t sequence = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new sequence, 11 to 16, so none can be taken for a rollback or for a
    // manifest already seen.
    model::Release release = ReleaseFor(++sequence, bytes_, clock_.Get());
    release.artifacts[0].sha256 = c.sha256;
    release.artifacts[0].size = c.size;
    Publish(release, false);
    // The file is named by the digest in the manifest, not by that of its content, so the server
    // finds it even when the two disagree.
    server_.dir().WriteFile("artifacts/" + c.sha256, c.served);
    const std::string before = Cached() ? CachedText() : "";
    const size_t requests = ArtifactRequests();
    const std::string output = Output();
    const Error err = client_->Download(Context(), output);
    EXPECT_EQ(ArtifactRequests(), requests + 1);
    EXPECT_EQ(server_.served().back().request.path(), "/v1/artifacts/" + c.sha256) << "the digest as written";
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(ReadFile(output), bytes_);
      auto info = platform::StatNoFollow(output);
      ASSERT_TRUE(info.ok());
      // A finished download is readable and writable by its owner only and has no execute bit. The
      // mask leaves just the permission bits to compare.
      EXPECT_EQ(info->mode & 0777, 0600u);
    } else {
      EXPECT_EQ(err.text(), c.want);
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(Cached() ? CachedText() : "", before);
    }
  }
}

// One manifest serves all cases, since no refused download caches it. The redirect has a text of
// its own because it is refused as a redirect, before its status is judged as an artifact's.
TEST_F(ReleaseTest, OnlyStatus200IsAnArtifact) {
  const model::Release release = ReleaseFor(1, bytes_, clock_.Get());
  Publish(release);
  const std::string path = "/v1/artifacts/" + release.artifacts[0].sha256;
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {204, kRejected},
      {206, kRejected},
      {404, kRejected},
      {302, "GET " + server_.origin() + path + ": redirects are forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Route(path, [&](const tools::ServerRequest&) {
      tools::ServerResponse response;
      response.status = c.status;
      // A 204 carries no body. The other answers send the right bytes, so nothing but the status
      // can be the reason for refusing them.
      response.body = c.status == 204 ? "" : bytes_;
      if (c.status == 302) response.headers.emplace_back("Location", "/elsewhere");
      return response;
    });
    const std::string output = Output();
    EXPECT_EQ(client_->Download(Context(), output).text(), c.want);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(Cached());
  }
}

// The fixture's client has an empty token. The artifact request sends the header regardless,
// unlike the manifest request before it.
TEST_F(ReleaseTest, TheArtifactRequestCarriesTheBearerEvenWhenEmpty) {
  const model::Release release = ReleaseFor(1, bytes_, clock_.Get());
  Publish(release);
  ASSERT_TRUE(client_->Download(Context(), Output()).ok());
  const auto& served = server_.served();
  // Exactly two requests in a fixed order, the manifest and then the artifact, which the indexes
  // below depend on.
  ASSERT_EQ(served.size(), 2u);
  EXPECT_TRUE(served[0].request.HeaderValues("Authorization").empty()) << "the manifest request has no token";
  // "Bearer " as sent; the server's parser drops the trailing white space of a value.
  EXPECT_EQ(served[1].request.HeaderValues("Authorization"), std::vector<std::string>{"Bearer"});
}

TEST_F(ReleaseTest, AnExistingOutputIsNeverTouched) {
  Publish(ReleaseFor(1, bytes_, clock_.Get()));
  const std::string output = scratch_.WriteFile("existing", "keep me");
  const Error err = client_->Download(Context(), output);
  EXPECT_TRUE(err.Is(ErrorKind::kAlreadyExists)) << err.text();
  EXPECT_EQ(ReadFile(output), "keep me");
  // The manifest is not cached when the artifact could not be put in place.
  EXPECT_FALSE(Cached());

  // A link at the output is not followed either.
  const std::string link = scratch_.Join("link");
  // The link dangles on purpose. A client that followed it would create the target, and the last
  // check would find it there.
  fs::create_symlink(scratch_.Join("target-that-does-not-exist"), link);
  EXPECT_TRUE(client_->Download(Context(), link).Is(ErrorKind::kAlreadyExists));
  EXPECT_FALSE(fs::exists(scratch_.Join("target-that-does-not-exist")));
}

TEST_F(ReleaseTest, TheStateDirectorysManifestsAreRefusedAsOutputs) {
  for (const char* name : {"release.json", "installed-release.json"}) {
    SCOPED_TRACE(name);
    Publish(ReleaseFor(1, bytes_, clock_.Get()));
    // Spelled another way than the client spells it: identity decides, not text.
    const std::string output = (state_.path() / "." / name).string();
    const Error err = client_->Download(Context(), output);
    EXPECT_EQ(err.text(), "download destination is the state file " + (state_.path() / name).string());
    EXPECT_FALSE(fs::exists(state_.path() / name));
  }
}

// Each case fails the first call of one operation, with a new client over the same state. In the
// release.json cases the artifact itself was written without a fault, and the output still must
// not stay behind without its cached manifest.
TEST_F(ReleaseTest, EveryFailedWriteRemovesTheOutput) {
  using Op = platform::FaultFileSystem::Op;
  struct Case {
    std::string name;
    Op op;
    int nth;
  };
  const Case cases[] = {
      {"artifact write", Op::kWrite, 1},
      {"artifact flush", Op::kSync, 1},
      {"artifact close", Op::kClose, 1},
      // The artifact is written as a file without a name, so the first file made by name
      // is release.json's temporary.
      {"artifact named", Op::kLinkUnnamed, 1},
      {"release.json temporary file", Op::kCreateExclusive, 1},
      {"release.json rename", Op::kRename, 1},
  };
  Publish(ReleaseFor(1, bytes_, clock_.Get()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, which holds a pointer to it, so that it is destroyed after the
    // client.
    platform::FaultFileSystem faults;
    faults.Fail(c.op, ENOSPC, c.nth);
    auto client = MakeClient(&faults);
    const std::string output = Output();
    const Error err = client->Download(Context(), output);
    // The system's error number has to survive whatever wording is wrapped around it, so that
    // callers can still tell a full disk.
    EXPECT_EQ(err.system_code(), ENOSPC) << err.text();
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(Cached());
  }
}

// A server that answers the manifest in full and then sends only part of the artifact,
// holding the connection open until the test ends.
class StallingServer {
 public:
  // Port 0 lets the system choose a free port, which is stored in port_. The thread starts last
  // because Serve reads the other members. A constructor cannot use the ASSERT macros, hence
  // EXPECT.
  StallingServer(std::string manifest, size_t declared, std::string part)
      : manifest_(std::move(manifest)), declared_(declared), part_(std::move(part)) {
    listener_ = testing::ListenLoopback(0, &port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down makes a waiting accept fail, which ends the loop in Serve. Joining
  // then waits until the held connections are closed.
  ~StallingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Handles one connection at a time and one request on each. The manifest's answer announces that
  // the connection closes, so the artifact request arrives on a new one.
  void Serve() {
    std::vector<int> open;
    for (;;) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) break;
      std::string head;
      // Reads byte by byte up to the blank line that ends a request's head. Nothing is read after
      // it, as the requests expected here are GETs without a body.
      char c;
      while (!head.ends_with("\r\n\r\n") && ::read(conn, &c, 1) == 1) head += c;
      std::string answer;
      const bool manifest = head.starts_with("GET /v1/release ");
      if (manifest) {
        answer =
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(manifest_.size()) + "\r\n\r\n" + manifest_;
      } else {
        // Declares the whole size but sends less: in the test below 1014 bytes are announced and
        // 100 follow, so the client keeps waiting for the other 914.
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared_) + "\r\n\r\n" + part_;
      }
      static_cast<void>(::write(conn, answer.data(), answer.size()));
      if (manifest) {
        ::close(conn);
      } else {
        // Closing it here would end the body early, and the download would fail by itself instead
        // of by the cancellation.
        open.push_back(conn);
      }
    }
    for (int conn : open) ::close(conn);
  }

  std::string manifest_;
  size_t declared_;
  std::string part_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ReleaseTest, AnInterruptMidBodyLeavesNoFile) {
  const model::Release release = ReleaseFor(1, bytes_, clock_.Get());
  auto manifest = json::Encode(keys_.updates.SealRecord("release", release));
  ASSERT_TRUE(manifest.ok());
  StallingServer stalling(*manifest, bytes_.size(), bytes_.substr(0, 100));
  auto client = ClientFor(state_.path().string(), stalling.origin(), keys_.trust());
  const std::string output = Output();
  auto [ctx, cancel] = Context().WithCancel();
  const auto temporaries = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      if (entry.path().filename().string().starts_with(".kesto-")) ++n;
    }
    return n;
  };
  // The files this process has open in the output's directory, named or not (a file
  // without a name shows there as "<directory>/#<inode> (deleted)").
  const auto open_files = [&] {
    size_t n = 0;
    // The slash at the end keeps out the directory itself, should it be open, and neighbours whose
    // names merely begin the same way.
    const std::string inside = scratch_.path().string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      // A descriptor can be closed by another thread between the listing and this read. The error
      // code makes such an entry be skipped instead of throwing.
      std::error_code ec;
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().starts_with(inside)) ++n;
    }
    return n;
  };
  // The async policy is needed: a deferred task would not start before get, and the polling below
  // would wait in vain. The lambda takes its own copy of the context.
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return client->Download(ctx, output); });
  // The body goes into a file in the output's directory once the answer's head has been
  // accepted, a file without a name: neither the output's name nor any other stands for
  // it until the artifact is whole, so a process killed now leaves nothing behind.
  for (int i = 0; i < 1000 && open_files() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The wait gives up after 1000 rounds of 10 ms, about ten seconds, and this check turns that
  // into a failure.
  ASSERT_EQ(open_files(), 1u);
  EXPECT_EQ(temporaries(), 0u) << "the artifact being written has a name";
  EXPECT_FALSE(fs::exists(output));
  // Has to come before get, because the server never sends the rest and the download would not
  // finish by itself.
  cancel();
  const Error err = result.get();
  EXPECT_TRUE(err.Is(Context::Canceled())) << err.text();
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(temporaries(), 0u);
  // The descriptor must be closed by the time Download returns; with it the nameless file and its
  // space are gone.
  EXPECT_EQ(open_files(), 0u);
  EXPECT_FALSE(Cached());
}

}  // namespace
}  // namespace kesto::client
