#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "engine/internal/matcher.h"
#include "engine/internal/pattern_cache.h"
#include "engine/internal/rule_image.h"
#include "engine/internal/rules.h"
#include "engine/internal/seams.h"
#include "platform/file.h"
#include "secure/crypto.h"
#include "secure/files.h"

namespace kesto::engine {

// What one scan in progress needs besides the engine: the read buffer, with room in front
// of it for the end of the previous window, the matcher's scratch space and the SHA-256
// state. Made once and kept in the engine's pool between scans, so that a run of many
// small files allocates none of it per file.
struct ScanState {
  // Room in front of the read for the end of the previous window: at least the longest
  // allowed pattern minus one, so that the buffer holds the read's whole window.
  static constexpr size_t kHeadroom = 1'024;
  static_assert(kHeadroom >= kMaxPatternBytes - 1, "the buffer must hold a whole window");

  std::unique_ptr<unsigned char[]> buffer;  // kHeadroom + kReadBytes bytes
  Matcher::Scratch scratch;                 // empty without patterns
  std::optional<secure::crypto::Sha256Context> md;

  // Where the read goes: after the room for the tail.
  unsigned char* read_start() const { return buffer.get() + kHeadroom; }
};

struct Engine::Impl {
  RuleImage rules;
  std::string cache_dir;  // of the compiled patterns; empty: none kept
  std::optional<secure::crypto::Sha256Algorithm> sha256;

  // The matcher is made once, by MakeMatcher, under matcher_once: at the engine's making, or
  // by the first scan that reads a file, whichever thread that is. The four fields below
  // are written only inside that call and read only after it returned (call_once orders
  // the two), so no lock guards them afterwards.
  mutable std::once_flag matcher_once;
  mutable std::unique_ptr<Matcher> matcher;  // null without pattern rules, or when making it failed
  mutable Error matcher_error;               // why it could not be made
  mutable MatcherOrigin origin = MatcherOrigin::kNone;
  mutable std::atomic<bool> matcher_made{false};  // for the tests' seam: made or tried

  // rule_image_digest(): given at the making, or made once under digest_once and only read
  // after it (call_once orders the two).
  mutable std::once_flag digest_once;
  mutable std::string digest;

  // The matcher, made first if need be; null without pattern rules.
  Result<const Matcher*> MakeMatcher() const;

  // Scan states not in use, kept for the next scan: at most one per scan that ran at the
  // same time. Any scanning thread takes one and gives it back under states_mu; a state
  // taken is that thread's alone until given back.
  mutable std::mutex states_mu;
  mutable std::vector<std::unique_ptr<ScanState>> idle_states;

  // The states' SHA-256 contexts use the algorithm: they go first.
  ~Impl() { idle_states.clear(); }
};

struct ScanAccess {
  static const Engine::Impl& Of(const Engine& engine) { return *engine.impl_; }
};

namespace {

// A scan state taken from the engine's pool for one scan and given back on every way out.
class StateLease {
 public:
  explicit StateLease(const Engine::Impl& impl) : impl_(impl) {}
  ~StateLease() {
    if (state_ == nullptr) return;
    std::lock_guard lock(impl_.states_mu);
    impl_.idle_states.push_back(std::move(state_));
  }
  StateLease(const StateLease&) = delete;
  StateLease& operator=(const StateLease&) = delete;

  // matcher: the engine's, made (null without patterns).
  Error Acquire(const Matcher* matcher) {
    {
      std::lock_guard lock(impl_.states_mu);
      if (!impl_.idle_states.empty()) {
        state_ = std::move(impl_.idle_states.back());
        impl_.idle_states.pop_back();
        return Error();
      }
    }
    auto state = std::make_unique<ScanState>();
    state->buffer = std::make_unique<unsigned char[]>(ScanState::kHeadroom + kReadBytes);
    if (matcher != nullptr) {
      auto scratch = matcher->NewScratch();
      if (!scratch.ok()) return scratch.error();
      state->scratch = std::move(*scratch);
    }
    auto md = secure::crypto::Sha256Context::New(*impl_.sha256);
    if (!md.ok()) return Error::Message("allocate SHA-256 state");
    state->md.emplace(std::move(*md));
    state_ = std::move(state);
    return Error();
  }

  ScanState& operator*() { return *state_; }

 private:
  const Engine::Impl& impl_;
  std::unique_ptr<ScanState> state_;
};

Result<Finding> ScanFrom(const Engine::Impl& impl, const Context& ctx, Finding finding, platform::File& file,
                         const platform::FileInfo& before, const ScanHooks& hooks);

Result<Finding> Scan(const Engine::Impl& impl, const Context& ctx, const std::string& path,
                     const ScanHooks& hooks) {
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
  return ScanFrom(impl, ctx, std::move(finding), opened->file, opened->info, hooks);
}

// The pass over an open file whose metadata before was read at (or after) its opening:
// one read after the other into one buffer, each hashed and, until a pattern is found,
// its window searched; the change check at the end, the digest lookup.
Result<Finding> ScanFrom(const Engine::Impl& impl, const Context& ctx, Finding finding, platform::File& file,
                         const platform::FileInfo& before, const ScanHooks& hooks) {
  // The first file read makes the matcher when the engine left it for then.
  auto made = impl.MakeMatcher();
  if (!made.ok()) return made.error();
  const Matcher* const matcher = *made;
  StateLease lease(impl);
  if (Error err = lease.Acquire(matcher); !err.ok()) return err;
  ScanState& state = *lease;
  secure::crypto::Sha256Context& md = *state.md;
  if (!md.Start()) return Error::Message("start SHA-256");
  unsigned char* const read_start = state.read_start();
  const size_t overlap = impl.rules.overlap();

  // One byte more than allowed, so that a file that grew is noticed without reading it all.
  constexpr int64_t kLimit = kMaxFileBytes + 1;
  int64_t count = 0;
  size_t tail = 0;  // bytes of the previous window kept just before read_start
  uint32_t first_pattern = Matcher::kNone;
  for (;;) {
    if (Error err = ctx.Err(); !err.ok()) return err;
    const auto want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kReadBytes), kLimit - count));
    auto n = file.Read(read_start, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    count += static_cast<int64_t>(*n);
    finding.size = count;
    if (count > kMaxFileBytes) return ErrSkipped();
    if (!md.Update(read_start, *n)) return Error::Message("update SHA-256");
    // The first window with a match decides: after it, only the digest needs the bytes.
    if (matcher != nullptr && first_pattern == Matcher::kNone) {
      const size_t length = tail + *n;
      unsigned char* const window = read_start - tail;
      auto found = matcher->FirstPattern(std::string_view(reinterpret_cast<const char*>(window), length),
                                         state.scratch);
      if (!found.ok()) return found.error();
      first_pattern = *found;
      // The next window starts with this one's last `overlap` bytes (all of it when
      // shorter), moved in front of the next read; they may overlap where they go.
      tail = std::min(overlap, length);
      std::memmove(read_start - tail, window + length - tail, tail);
    }
    if (hooks.after_read) hooks.after_read(count);
  }

  auto after = file.Stat();
  if (!after.ok()) return after.error();
  if (before.size != after->size || before.modified != after->modified || after->size != count) {
    return Error::Message("file changed during scan");
  }

  Digest digest{};
  if (!md.Finish(digest)) return Error::Message("finish SHA-256");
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
  if (!after->changed.IsZero() && after->changed == before.changed && after->SameFile(before)) {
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
  return ScanFrom(*impl_, ctx, std::move(finding), file, *before, ScanHooks{});
}

size_t Engine::pattern_count() const { return impl_->rules.pattern_count(); }
size_t Engine::digest_count() const { return impl_->rules.digest_count(); }
const std::string& Engine::rule_image() const { return impl_->rules.bytes(); }

const std::string& Engine::rule_image_digest() const {
  std::call_once(impl_->digest_once, [this] {
    if (impl_->digest.empty()) impl_->digest = secure::Hash(impl_->rules.bytes());
  });
  return impl_->digest;
}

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
// it holds them) now or when the first file is read, the rest read from the image as
// needed.
Result<std::unique_ptr<Engine>> Build(RuleImage rules, const std::string& cache_dir, MatcherWhen when,
                                      std::string image_digest = {}) {
  auto impl = std::make_unique<Engine::Impl>();
  impl->rules = std::move(rules);
  impl->digest = std::move(image_digest);
  impl->cache_dir = cache_dir;
  if (impl->rules.pattern_count() == 0) {
    if (!cache_dir.empty()) PatternCache(cache_dir).RemoveOthers("");  // nothing to keep without patterns
  } else if (when == MatcherWhen::kAtOnce) {
    if (auto matcher = impl->MakeMatcher(); !matcher.ok()) return matcher.error();
  } else if (Error err = Matcher::CheckProcessor(); !err.ok()) {
    // A machine that cannot run the matcher at all is told so before any file, as at once.
    return err;
  }
  auto sha256 = secure::crypto::Sha256Algorithm::New();
  if (!sha256.ok()) return sha256.error();
  impl->sha256.emplace(std::move(*sha256));
  return std::make_unique<Engine>(std::move(impl));
}

}  // namespace

Result<const Matcher*> Engine::Impl::MakeMatcher() const {
  std::call_once(matcher_once, [this] {
    if (rules.pattern_count() > 0) {
      auto built = BuildMatcher(rules.Patterns(), cache_dir, origin);
      if (built.ok()) {
        matcher = std::move(*built);
      } else {
        matcher_error = built.error();
      }
    }
    matcher_made.store(true, std::memory_order_release);
  });
  if (!matcher_error.ok()) return matcher_error;
  return static_cast<const Matcher*>(matcher.get());
}

Result<std::unique_ptr<Engine>> New(const model::Definitions& definitions, const std::string& cache_dir) {
  RuleTables tables;
  if (Error err = CheckRules(definitions, &tables); !err.ok()) return err;
  auto rules = RuleImage::Open(RuleImage::Pack(tables));
  if (!rules.ok()) return rules.error();
  return Build(std::move(*rules), cache_dir, MatcherWhen::kAtOnce);
}

Result<std::string> RuleImageOf(const model::Definitions& definitions) {
  RuleTables tables;
  if (Error err = CheckRules(definitions, &tables); !err.ok()) return err;
  return RuleImage::Pack(tables);
}

Result<std::unique_ptr<Engine>> NewFromImage(std::string image, const std::string& cache_dir,
                                             MatcherWhen when, std::string image_digest) {
  auto rules = RuleImage::Open(std::move(image));
  if (!rules.ok()) return rules.error();
  return Build(std::move(*rules), cache_dir, when, std::move(image_digest));
}

Result<std::unique_ptr<Engine>> New(const model::Definitions& definitions) { return New(definitions, {}); }

Result<Finding> ScanWithHooks(const Engine& engine, const Context& ctx, const std::string& path,
                              const ScanHooks& hooks) {
  return Scan(ScanAccess::Of(engine), ctx, path, hooks);
}

MatcherOrigin OriginOf(const Engine& engine) {
  const auto& impl = ScanAccess::Of(engine);
  (void)impl.MakeMatcher();
  return impl.origin;
}

bool MatcherMade(const Engine& engine) {
  return ScanAccess::Of(engine).matcher_made.load(std::memory_order_acquire);
}

bool CompiledAsExpressions(const Engine& engine) {
  auto matcher = ScanAccess::Of(engine).MakeMatcher();
  return matcher.ok() && *matcher != nullptr && (*matcher)->compiled_as_expressions();
}

}  // namespace kesto::engine
