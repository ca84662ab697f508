#include "realtime/verdicts.h"

#include <functional>

namespace kesto::realtime {

namespace {
constexpr int64_t kSettledNs =
    1'000'000'000;  // a change time this old cannot be hit again by a write in its tick
}

size_t MemoryVerdicts::Hash::operator()(const FileState& s) const {
  size_t h = std::hash<uint64_t>{}(s.device);
  for (uint64_t v : {s.inode, static_cast<uint64_t>(s.size), static_cast<uint64_t>(s.modified_ns),
                     static_cast<uint64_t>(s.changed_ns)}) {
    h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::optional<Verdict> MemoryVerdicts::Lookup(const std::string&, const FileState& state) {
  std::lock_guard lock(mu_);
  auto it = map_.find(state);
  if (it == map_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.place);
  return it->second.verdict;
}

void MemoryVerdicts::Store(const std::string&, const FileState& state, const Verdict& verdict,
                           int64_t now_ns) {
  if (now_ns - state.changed_ns < kSettledNs) return;
  std::lock_guard lock(mu_);
  if (auto it = map_.find(state); it != map_.end()) {
    it->second.verdict = verdict;
    order_.splice(order_.begin(), order_, it->second.place);
    return;
  }
  while (map_.size() >= capacity_) {
    map_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(state);
  map_.emplace(state, Entry{verdict, order_.begin()});
}

void MemoryVerdicts::Forget() {
  std::lock_guard lock(mu_);
  map_.clear();
  order_.clear();
}

size_t MemoryVerdicts::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace kesto::realtime
