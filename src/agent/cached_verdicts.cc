#include "agent/cached_verdicts.h"

#include <chrono>

#include "platform/path.h"

namespace kesto::agent {
namespace {

Time FromNanos(int64_t ns) { return Time::FromUnix(0).Add(std::chrono::nanoseconds(ns)); }

platform::FileInfo InfoOf(const realtime::FileState& state) {
  platform::FileInfo info;
  info.device = state.device;
  info.inode = state.inode;
  info.size = state.size;
  info.regular = true;
  info.modified = FromNanos(state.modified_ns);
  info.changed = FromNanos(state.changed_ns);
  return info;
}

}  // namespace

CachedVerdicts::CachedVerdicts(const std::string& state_dir, const engine::Engine& engine)
    : cache_(platform::JoinPath(state_dir, std::string(engine::kVerdictCacheDir)), engine) {}

CachedVerdicts::~CachedVerdicts() { static_cast<void>(cache_.Save()); }

std::optional<realtime::Verdict> CachedVerdicts::Lookup(const std::string& path,
                                                        const realtime::FileState& state) {
  auto finding = cache_.Lookup(path, InfoOf(state));
  if (!finding) return std::nullopt;
  return realtime::Verdict{finding->name, finding->rule_id, finding->sha256};
}

void CachedVerdicts::Store(const std::string& path, const realtime::FileState& state,
                           const realtime::Verdict& verdict, int64_t /*now_ns*/) {
  engine::Finding finding;
  finding.path = path;
  finding.name = verdict.name;
  finding.rule_id = verdict.rule_id;
  finding.sha256 = verdict.sha256;
  finding.size = state.size;
  finding.state = InfoOf(state);
  cache_.Store(finding);
}

}  // namespace kesto::agent
