/*
 * Keeps verdicts in memory as a least-recently-used cache: a hash map finds the entry for a file
 * state, and a list holds the same keys by recency. Each map entry stores its key's position in
 * the list, so both must change together under the one lock. Lookup and Store move what they touch
 * to the front.
 */
#include "realtime/verdicts.h"

#include <functional>

#include "engine/verdict_cache.h"

namespace kesto::realtime {

MemoryVerdicts::Key MemoryVerdicts::KeyOf(const platform::FileInfo& s) {
  return Key{s.device, s.inode, s.size, s.modified, s.changed};
}

size_t MemoryVerdicts::Hash::operator()(const Key& k) const {
  size_t h = std::hash<uint64_t>{}(k.device);
  for (uint64_t v :
       {k.inode, static_cast<uint64_t>(k.size), static_cast<uint64_t>(k.modified.unix_seconds()),
        static_cast<uint64_t>(k.modified.nanos()), static_cast<uint64_t>(k.changed.unix_seconds()),
        static_cast<uint64_t>(k.changed.nanos())}) {
    h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::optional<Verdict> MemoryVerdicts::Lookup(const std::string&, const platform::FileInfo& state) {
  std::lock_guard lock(mu_);
  auto it = map_.find(KeyOf(state));
  if (it == map_.end()) return std::nullopt;
  // splice relinks the node without copying it, so the iterator kept in the entry stays valid.
  order_.splice(order_.begin(), order_, it->second.place);
  return it->second.verdict;
}

void MemoryVerdicts::Store(const std::string&, const platform::FileInfo& state, const Verdict& verdict,
                           Time now) {
  // The same settling as the state directory's cache: both keep verdicts of the same states.
  if (!engine::VerdictCache::Settled(state, now)) return;
  const Key key = KeyOf(state);
  std::lock_guard lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) {
    it->second.verdict = verdict;
    order_.splice(order_.begin(), order_, it->second.place);
    return;
  }
  // With capacity 2 and A then B stored, a lookup of A leaves B last, so storing C drops B. The
  // map is erased first because the key is read from the list node.
  while (map_.size() >= capacity_) {
    map_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  map_.emplace(key, Entry{verdict, order_.begin()});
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
