#pragma once
// Seams for tests and benchmarks: points inside a scan where a test can change the file
// (to provoke the identity and change checks deterministically), and the tuning of when a
// scan shares its work with a helper thread. Not for production callers, except the
// engine's own multi-file queue (ScanSharing).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace kesto::engine {

struct ScanHooks {
  // Between the path's metadata check and the open.
  std::function<void()> after_metadata;
  // After each read that returned bytes, with the byte count so far.
  std::function<void(int64_t bytes)> after_read;
};

struct Tuning {
  // Files larger than this (by the size seen before the open) share the work with a
  // helper thread; smaller ones are scanned on the calling thread alone.
  int64_t helper_min_bytes = 0;
  // False: never use a helper thread.
  bool allow_helper = true;
  // For tests: the helper pauses this long after taking each piece of a window to search,
  // as if it had lost its core at the worst moment.
  std::chrono::microseconds helper_stall{0};
};

// New with the tuning; cache_dir as for New (empty: no cache).
Result<std::unique_ptr<Engine>> NewTuned(const model::Definitions& definitions, const Tuning& tuning,
                                         const std::string& cache_dir = {});

Result<Finding> ScanWithHooks(const Engine& engine, const Context& ctx, const std::string& path,
                              const ScanHooks& hooks);

// Whether a scan of a file of this size (as seen before the open) takes the helper thread.
using ShareDecision = std::function<bool(int64_t size)>;

// One file's scan as ScanContext, with share deciding about the helper thread instead of
// the tuning's size threshold (a tuning that forbids the helper still does).
Result<Finding> ScanSharing(const Engine& engine, const Context& ctx, const std::string& path,
                            const ShareDecision& share);

// Whether the engine's patterns were compiled as escaped expressions (some pattern starts
// with a zero byte) rather than as literals.
bool CompiledAsExpressions(const Engine& engine);

// Where the engine's pattern matcher came from.
enum class MatcherOrigin {
  kNone,      // no pattern rules
  kCompiled,  // compiled by New
  kCache,     // read from the pattern cache, not compiled
};
MatcherOrigin OriginOf(const Engine& engine);

}  // namespace kesto::engine
