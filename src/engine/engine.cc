#include "engine/engine.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "engine/internal/lane.h"
#include "engine/internal/matcher.h"
#include "engine/internal/pattern_cache.h"
#include "engine/internal/rule_image.h"
#include "engine/internal/rules.h"
#include "engine/internal/seams.h"
#include "platform/file.h"
#include "secure/crypto.h"
#include "secure/files.h"

namespace kesto::engine {

struct Engine::Impl {
  RuleImage rules;
  std::unique_ptr<Matcher> matcher;  // null without pattern rules
  MatcherOrigin origin = MatcherOrigin::kNone;
  std::optional<secure::crypto::Sha256Algorithm> sha256;
  Tuning tuning;

  // Lanes not in use, kept for the next scan: one per scan that ran at the same time.
  mutable std::mutex lanes_mu;
  mutable std::vector<std::unique_ptr<Lane>> idle_lanes;

  // The lanes use the algorithm: they go first.
  ~Impl() { idle_lanes.clear(); }
};

struct ScanAccess {
  static const Engine::Impl& Of(const Engine& engine) { return *engine.impl_; }
};

namespace {

// A lane taken from the engine's pool for one scan; the pass is ended and the lane
// returned on every way out.
class LaneLease {
 public:
  explicit LaneLease(const Engine::Impl& impl) : impl_(impl) {}
  ~LaneLease() {
    if (lane_ == nullptr) return;
    if (lane_->in_pass()) lane_->Abort();
    std::lock_guard lock(impl_.lanes_mu);
    impl_.idle_lanes.push_back(std::move(lane_));
  }
  LaneLease(const LaneLease&) = delete;
  LaneLease& operator=(const LaneLease&) = delete;

  Error Acquire() {
    {
      std::lock_guard lock(impl_.lanes_mu);
      if (!impl_.idle_lanes.empty()) {
        lane_ = std::move(impl_.idle_lanes.back());
        impl_.idle_lanes.pop_back();
        return Error();
      }
    }
    auto made =
        Lane::Create(impl_.matcher.get(), &*impl_.sha256, impl_.rules.overlap(), impl_.tuning.helper_stall);
    if (!made.ok()) return made.error();
    lane_ = std::move(*made);
    return Error();
  }

  Lane& operator*() { return *lane_; }
  Lane* operator->() { return lane_.get(); }

 private:
  const Engine::Impl& impl_;
  std::unique_ptr<Lane> lane_;
};

Result<Finding> ScanFrom(const Engine::Impl& impl, const Context& ctx, Finding finding,
                         platform::File& opened, const platform::FileInfo& before_info,
                         const ScanHooks& hooks, bool use_helper);

// share, when given, decides from the file's size whether the helper thread joins in;
// otherwise the tuning's size threshold does. The tuning can forbid it either way.
Result<Finding> Scan(const Engine::Impl& impl, const Context& ctx, const std::string& path,
                     const ScanHooks& hooks, const ShareDecision* share = nullptr) {
  Finding finding;
  finding.path = path;

  // The entry itself, not what a final link points to.
  auto entry = platform::StatNoFollow(path);
  if (!entry.ok()) return entry.error();
  if (SkipsUnread(*entry)) return ErrSkipped();
  if (hooks.after_metadata) hooks.after_metadata();

  // The metadata read at opening is the open file's own: the identity check needs no
  // further call.
  auto opened = secure::OpenReadWithInfo(path);
  // A directory where a regular file stood a moment ago was swapped in after the check.
  if (!opened.ok() && opened.error().Is(ErrorKind::kIsDirectory))
    return Error::Message("file changed before scan");
  if (!opened.ok()) return opened.error();
  if (!opened->info.regular || !opened->info.SameFile(*entry))
    return Error::Message("file changed before scan");
  const bool use_helper =
      impl.tuning.allow_helper &&
      (share != nullptr ? (*share)(entry->size) : entry->size > impl.tuning.helper_min_bytes);
  return ScanFrom(impl, ctx, std::move(finding), opened->file, opened->info, hooks, use_helper);
}

// The pass over an open file whose metadata before was read at (or after) its opening:
// hashing and matching in one pass, the change check at the end, the digest lookup.
Result<Finding> ScanFrom(const Engine::Impl& impl, const Context& ctx, Finding finding,
                         platform::File& opened, const platform::FileInfo& before_info,
                         const ScanHooks& hooks, bool use_helper) {
  platform::File* file = &opened;
  const platform::FileInfo* before = &before_info;
  LaneLease lane(impl);
  if (Error err = lane.Acquire(); !err.ok()) return err;
  if (Error err = lane->Begin(use_helper); !err.ok()) return err;

  // One byte more than allowed, so that a file that grew is noticed without reading it all.
  constexpr int64_t kLimit = kMaxFileBytes + 1;
  int64_t count = 0;
  for (;;) {
    if (Error err = ctx.Err(); !err.ok()) return err;
    unsigned char* buffer = lane->NextBuffer();
    const auto want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kReadBytes), kLimit - count));
    auto n = file->Read(buffer, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    count += static_cast<int64_t>(*n);
    finding.size = count;
    if (count > kMaxFileBytes) return ErrSkipped();
    lane->Publish(*n);
    if (hooks.after_read) hooks.after_read(count);
  }

  auto after = file->Stat();
  if (!after.ok()) return after.error();
  if (before->size != after->size || before->modified != after->modified || after->size != count) {
    return Error::Message("file changed during scan");
  }

  Digest digest{};
  uint32_t first_pattern = Matcher::kNone;
  if (Error err = lane->Finish(digest, first_pattern); !err.ok()) return err;
  finding.sha256 = HexLower(digest);
  if (first_pattern != Matcher::kNone) {
    const LabelView label = impl.rules.pattern_label(first_pattern);
    finding.name = label.name;
    finding.rule_id = label.id;
  }
  // A digest rule wins over any pattern.
  if (auto label = impl.rules.FindDigest(digest)) {
    finding.name = label->name;
    finding.rule_id = label->id;
  }
  if (!after->changed.IsZero() && after->changed == before->changed && after->SameFile(*before)) {
    finding.state = *after;
  }
  return finding;
}

}  // namespace

const Error& ErrSkipped() {
  static const Error kSkipped = Error::Sentinel("not a regular file or exceeds scan size limit");
  return kSkipped;
}

Error Validate(const model::Definitions& definitions) { return CheckRules(definitions, nullptr); }

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

Result<Finding> Engine::ScanContext(const Context& ctx, const std::string& path) const {
  return Scan(*impl_, ctx, path, ScanHooks{});
}

Result<Finding> Engine::ScanOpenFile(const Context& ctx, const std::string& path,
                                     platform::File& file) const {
  Finding finding;
  finding.path = path;
  auto before = file.Stat();
  if (!before.ok()) return before.error();
  if (SkipsUnread(*before)) return ErrSkipped();
  if (Error err = file.Seek(0); !err.ok()) return err;
  return ScanFrom(*impl_, ctx, std::move(finding), file, *before, ScanHooks{},
                  impl_->tuning.allow_helper && before->size > impl_->tuning.helper_min_bytes);
}

size_t Engine::pattern_count() const { return impl_->rules.pattern_count(); }
size_t Engine::digest_count() const { return impl_->rules.digest_count(); }
const std::string& Engine::rule_image() const { return impl_->rules.bytes(); }

namespace {

// The matcher for the patterns: from the cache when it holds them, else compiled (and
// then stored for the next process, which may fail without consequence).
Result<std::unique_ptr<Matcher>> BuildMatcher(const std::vector<std::string>& patterns,
                                              const std::string& cache_dir, MatcherOrigin& origin) {
  const bool as_expressions = Matcher::ExpressionsNeeded(patterns);
  std::string key;
  if (!cache_dir.empty()) {
    key = PatternKey(patterns);
    if (auto bytes = PatternCache(cache_dir).Load(key)) {
      // Verified by its header; still refused when the library cannot run it here.
      if (auto loaded = Matcher::Deserialize(*bytes, as_expressions); loaded.ok()) {
        origin = MatcherOrigin::kCache;
        return loaded;
      }
    }
  }
  auto compiled = Matcher::Compile(patterns);
  if (!compiled.ok()) return compiled.error();
  origin = MatcherOrigin::kCompiled;
  if (!key.empty()) {
    if (auto bytes = (*compiled)->Serialize(); bytes.ok()) (void)PatternCache(cache_dir).Store(key, *bytes);
  }
  return compiled;
}

// The engine for checked rules: the matcher built for their patterns (from the cache when
// it holds them), the rest read from the image as needed.
Result<std::unique_ptr<Engine>> Build(RuleImage rules, const Tuning& tuning, const std::string& cache_dir) {
  auto impl = std::make_unique<Engine::Impl>();
  impl->rules = std::move(rules);
  if (impl->rules.pattern_count() > 0) {
    auto matcher = BuildMatcher(impl->rules.Patterns(), cache_dir, impl->origin);
    if (!matcher.ok()) return matcher.error();
    impl->matcher = std::move(*matcher);
  } else if (!cache_dir.empty()) {
    PatternCache(cache_dir).RemoveOthers("");  // nothing to keep for a set without patterns
  }
  auto sha256 = secure::crypto::Sha256Algorithm::New();
  if (!sha256.ok()) return sha256.error();
  impl->sha256.emplace(std::move(*sha256));
  impl->tuning = tuning;
  // With one core there is nothing to overlap with.
  if (std::thread::hardware_concurrency() < 2) impl->tuning.allow_helper = false;
  return std::make_unique<Engine>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<Engine>> NewTuned(const model::Definitions& definitions, const Tuning& tuning,
                                         const std::string& cache_dir) {
  RuleTables tables;
  if (Error err = CheckRules(definitions, &tables); !err.ok()) return err;
  auto rules = RuleImage::Open(RuleImage::Pack(tables));
  if (!rules.ok()) return rules.error();
  return Build(std::move(*rules), tuning, cache_dir);
}

Result<std::string> RuleImageOf(const model::Definitions& definitions) {
  RuleTables tables;
  if (Error err = CheckRules(definitions, &tables); !err.ok()) return err;
  return RuleImage::Pack(tables);
}

Result<std::unique_ptr<Engine>> NewFromImage(std::string image, const std::string& cache_dir) {
  auto rules = RuleImage::Open(std::move(image));
  if (!rules.ok()) return rules.error();
  return Build(std::move(*rules), Tuning{}, cache_dir);
}

Result<std::unique_ptr<Engine>> New(const model::Definitions& definitions) {
  return NewTuned(definitions, Tuning{});
}

Result<std::unique_ptr<Engine>> New(const model::Definitions& definitions, const std::string& cache_dir) {
  return NewTuned(definitions, Tuning{}, cache_dir);
}

Result<Finding> ScanWithHooks(const Engine& engine, const Context& ctx, const std::string& path,
                              const ScanHooks& hooks) {
  return Scan(ScanAccess::Of(engine), ctx, path, hooks);
}

Result<Finding> ScanSharing(const Engine& engine, const Context& ctx, const std::string& path,
                            const ShareDecision& share) {
  return Scan(ScanAccess::Of(engine), ctx, path, ScanHooks{}, &share);
}

MatcherOrigin OriginOf(const Engine& engine) { return ScanAccess::Of(engine).origin; }

bool CompiledAsExpressions(const Engine& engine) {
  const auto& impl = ScanAccess::Of(engine);
  return impl.matcher != nullptr && impl.matcher->compiled_as_expressions();
}

}  // namespace kesto::engine
