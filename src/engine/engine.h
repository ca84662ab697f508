#pragma once
// The signature engine: turns one definitions record into an in-memory matcher (whole-file
// SHA-256 digests and byte patterns) and then examines one file per ScanContext call
// (engine/scan_queue.h scans many at once, one per worker thread).
//
// An Engine answers the same once New returns it and may serve several scans at once from
// different threads; it must outlive every scan in progress. (Its pattern matcher may be
// made by the first scan that reads a file: see MatcherWhen.)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "model/records.h"
#include "platform/file.h"

namespace kesto::engine {

// Limits of one definitions record and of one scan.
inline constexpr size_t kMaxRules = 10'000;
inline constexpr size_t kMaxPatterns = 1'024;
inline constexpr size_t kMaxIDBytes = 128;
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMinPatternBytes = 8;
inline constexpr size_t kMaxPatternBytes = 1'024;
inline constexpr int64_t kMaxFileBytes = 67'108'864;  // 64 MiB
inline constexpr size_t kReadBytes = 65'536;

// The result of scanning one file. Name empty means clean.
struct Finding {
  std::string path;     // exactly as passed to ScanContext
  std::string sha256;   // lower-case hex digest of the whole file
  std::string name;     // the matching rule's name; empty when clean
  std::string rule_id;  // the matching rule's ID; empty when clean
  int64_t size = 0;     // bytes read
  // The open file's metadata when it was the same before and after the read, change time
  // included, so that the verdict belongs to exactly that state of the file (what
  // engine/verdict_cache.h keys on); empty when the system gives no change time.
  std::optional<platform::FileInfo> state;
};

// "not a regular file or exceeds scan size limit": the file was not examined because of
// its kind or size. Recognise it with Error::Is, also through wrapping.
const Error& ErrSkipped();

// Whether a file of this metadata (taken without following a link) is skipped unread, with
// ErrSkipped: not a regular file, or larger than kMaxFileBytes. A caller that already holds
// the entry's metadata can tell so without handing the file to the engine.
inline bool SkipsUnread(const platform::FileInfo& entry) {
  return !entry.regular || entry.size > kMaxFileBytes;
}

// The rule checks of New, in the same order and with the same messages, without building
// a matcher: what a store that only needs to know whether definitions are acceptable calls.
Error Validate(const model::Definitions& definitions);

class Engine {
 public:
  struct Impl;
  explicit Engine(std::unique_ptr<Impl> impl);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Scans the file at path: the metadata check before the open, the identity check after
  // it, hashing and pattern matching in one pass, the metadata check at the end and the
  // digest lookup. Errors: ErrSkipped(), "file changed before scan", "file changed during
  // scan", the context's error, or the platform's error unchanged.
  Result<Finding> ScanContext(const Context& ctx, const std::string& path) const;

  // Scans a file that the caller holds open (one handed over by the operating system, say,
  // whose name may meanwhile lead elsewhere): the same pass as ScanContext from the file's
  // start, with path only written into the finding. Not a regular file or over the size
  // limit: ErrSkipped(). The file's position is moved.
  Result<Finding> ScanOpenFile(const Context& ctx, const std::string& path, platform::File& file) const;

  // The number of pattern rules and digest rules held.
  size_t pattern_count() const;
  size_t digest_count() const;

  // The engine's checked rules as bytes that NewFromImage takes back (engine/internal/rule_image.h),
  // for a cache of decoded definitions kept on this machine.
  const std::string& rule_image() const;
  // The SHA-256 of rule_image() in lower-case hexadecimal: what the engine's verdicts rest
  // on, the name of a cache of them. Made when first asked (any thread), unless the
  // engine's maker had it at hand (NewFromImage).
  const std::string& rule_image_digest() const;

 private:
  friend struct ScanAccess;
  std::unique_ptr<Impl> impl_;
};

// Builds an engine from definitions, or fails with the first rule error (see Validate).
Result<std::unique_ptr<Engine>> New(const model::Definitions& definitions);

// New, keeping the compiled patterns in the directory cache_dir between processes
// (engine/internal/pattern_cache.h): definitions whose patterns were compiled before start without
// compiling them again. A cache that is missing, damaged, made elsewhere or cannot be
// written only costs the compile: the engine and its answers are the same either way.
Result<std::unique_ptr<Engine>> New(const model::Definitions& definitions, const std::string& cache_dir);

// The rule image of an engine built from definitions (Engine::rule_image()), without
// building the engine: its rule checks (see Validate), no compile.
Result<std::string> RuleImageOf(const model::Definitions& definitions);

// When an engine made from a rule image makes its pattern matcher (the compiled patterns
// loaded from the cache, or compiled and stored).
enum class MatcherWhen {
  kAtOnce,  // in NewFromImage, whose error a failure is
  // When the engine first reads a file: a run that reads none (every verdict kept from
  // an earlier run) never loads the compiled patterns. A failure to make it is then the
  // error of every file the engine reads. The processor check still comes at once.
  kFirstRead,
};

// The engine of the rules in image (another engine's rule_image()), with the compiled
// patterns kept in cache_dir as for New; no definitions are decoded. The image's shape is
// checked ("invalid rule image"), not where it came from: the caller answers for that, and
// for image_digest, that engine's rule_image_digest() kept beside the image (empty: made
// when first asked).
Result<std::unique_ptr<Engine>> NewFromImage(std::string image, const std::string& cache_dir,
                                             MatcherWhen when = MatcherWhen::kAtOnce,
                                             std::string image_digest = {});

}  // namespace kesto::engine
