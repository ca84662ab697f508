#pragma once
// Seams for tests: points inside a scan where a test can change the file (to provoke the
// identity and change checks deterministically), and what the engine made of its
// patterns. Not for production callers.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/engine.h"

namespace kesto::engine {

struct ScanHooks {
  // Between the path's metadata check and the open.
  std::function<void()> after_metadata;
  // After each read that returned bytes, with the byte count so far.
  std::function<void(int64_t bytes)> after_read;
};

Result<Finding> ScanWithHooks(const Engine& engine, const Context& ctx, const std::string& path,
                              const ScanHooks& hooks);

// Whether the engine's patterns were compiled as escaped expressions (some pattern starts
// with a zero byte) rather than as literals; makes the matcher first, as OriginOf.
bool CompiledAsExpressions(const Engine& engine);

// Where the engine's pattern matcher came from.
enum class MatcherOrigin {
  kNone,      // no pattern rules
  kCompiled,  // compiled by New
  kCache,     // read from the pattern cache, not compiled
};
// Made first when the engine left it for the first file read.
MatcherOrigin OriginOf(const Engine& engine);

// Whether the engine's matcher has been made (or making it was tried), without making it.
bool MatcherMade(const Engine& engine);

}  // namespace kesto::engine
