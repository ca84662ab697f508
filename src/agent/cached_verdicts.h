#pragma once
// Real-time protection's verdicts kept in the engine's verdict cache of the state
// directory, the one that scheduled scans and `kesto scan` read and fill: a file that a
// scan found unchanged and clean is not read again when it is run, and a program judged
// when it ran is not read again by the next scan. The cache's own rules hold: only settled
// states on file systems that keep real change times are kept, and a cache of other rules
// is never read.
//
// Thread safety: as engine::VerdictCache, every member may be called from any thread.

#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/verdict_cache.h"
#include "realtime/verdicts.h"

namespace kesto::agent {

class CachedVerdicts final : public realtime::VerdictStore {
 public:
  // The cache of engine's rules in the state directory state_dir.
  CachedVerdicts(const std::string& state_dir, const engine::Engine& engine);
  // Saves what was learnt; a failure only costs reads later.
  ~CachedVerdicts() override;

  std::optional<realtime::Verdict> Lookup(const std::string& path, const platform::FileInfo& state) override;
  // now is not needed: the cache keeps only states whose change time is settled on its own
  // clock.
  void Store(const std::string& path, const platform::FileInfo& state, const realtime::Verdict& verdict,
             Time now) override;
  // A store belongs to one engine's rules; new rules bring a new store.
  void Forget() override {}

 private:
  engine::VerdictCache cache_;
};

}  // namespace kesto::agent
