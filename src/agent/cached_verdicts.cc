#include "agent/cached_verdicts.h"

#include "platform/path.h"

namespace kesto::agent {
CachedVerdicts::CachedVerdicts(const std::string& state_dir, const engine::Engine& engine)
    : cache_(platform::JoinPath(state_dir, std::string(engine::kVerdictCacheDir)), engine) {}

CachedVerdicts::~CachedVerdicts() { static_cast<void>(cache_.Save()); }

std::optional<realtime::Verdict> CachedVerdicts::Lookup(const std::string& path,
                                                        const platform::FileInfo& state) {
  auto finding = cache_.Lookup(path, state);
  if (!finding) return std::nullopt;
  return realtime::Verdict{finding->name, finding->rule_id, finding->sha256};
}

void CachedVerdicts::Store(const std::string& path, const platform::FileInfo& state,
                           const realtime::Verdict& verdict, Time /*now*/) {
  engine::Finding finding;
  finding.path = path;
  finding.name = verdict.name;
  finding.rule_id = verdict.rule_id;
  finding.sha256 = verdict.sha256;
  finding.size = state.size;
  finding.state = state;
  cache_.Store(finding);
}

}  // namespace kesto::agent
