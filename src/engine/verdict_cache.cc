#include "engine/verdict_cache.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/version.h"
#include "platform/mounts.h"
#include "platform/scheduling.h"
#include "secure/files.h"
#include "secure/keyed_cache.h"

namespace kesto::engine {

namespace {

// Version 2: the payload checked in chunks (secure::CacheDigest::kChunks), so that a large
// file is read and checked by several threads at once. A file of version 1 fails the
// header's check, is ignored, and is replaced at the next Save.
constexpr std::string_view kMagic = "kesto-verdicts 2 ";
constexpr secure::CacheDigest kDigest = secure::CacheDigest::kChunks;
constexpr std::string_view kSuffix = ".bin";
constexpr size_t kEntryBytes = 48;
constexpr size_t kDigestChars = 64;

// Fixed-width fields in this machine's order: the file never leaves the machine, and one
// made elsewhere fails the checks below or is for other rules anyway.
template <typename T>
void Put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  template <typename T>
  bool Get(T& value) {
    if (data_.size() - at_ < sizeof(T)) return false;
    std::memcpy(&value, data_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool Text(size_t size, std::string& text) {
    if (data_.size() - at_ < size) return false;
    text.assign(data_.substr(at_, size));
    at_ += size;
    return true;
  }
  size_t left() const { return data_.size() - at_; }
  const char* rest() const { return data_.data() + at_; }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

std::optional<int64_t> Nanos(const Time& time) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (time.unix_seconds() > kLimit || time.unix_seconds() < -kLimit) return std::nullopt;
  return time.unix_seconds() * 1'000'000'000 + time.nanos();
}

uint64_t Mix(uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

VerdictCache::VerdictCache(std::string dir, const Engine& engine, Options options)
    : dir_(std::move(dir)), options_(std::move(options)) {
  name_ = secure::Hash("kesto-verdicts " + std::string(kVersion) + "\n" + engine.rule_image_digest());
  const size_t threads = options_.load_threads != 0
                             ? options_.load_threads
                             : std::clamp<size_t>(platform::UsableCores(), 1, kMaxLoadThreads);
  const secure::KeyedCache cache(dir_, kMagic, kSuffix, kDigest);
  // A large file's index is made, all slots empty, on a thread of its own while the file is
  // read: its memory's page faults (2 MiB for /usr's 164,277 entries, about 0.9 ms on one
  // thread) then overlap the read's. Sized from the file's size, which bounds the entries
  // it can hold; the thread owns zeroed until it is joined.
  std::vector<uint32_t> zeroed;
  struct Joined {
    std::thread thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } zeroing;
  constexpr int64_t kZeroAheadBytes = 1024 * 1024;
  if (threads > 1) {
    const auto info = platform::StatNoFollow(cache.PathFor(name_));
    if (info.ok() && info->regular && info->size >= kZeroAheadBytes &&
        info->size <= static_cast<int64_t>(secure::kMaxCacheFileBytes)) {
      const size_t bound = static_cast<size_t>(info->size) / kEntryBytes;
      try {
        zeroing.thread = std::thread([&zeroed, bound] {
          try {
            zeroed.assign(SlotsFor(bound), 0);
          } catch (const std::exception&) {  // no memory: the index is made after the read
            zeroed.clear();
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: the index is made after the read.
      }
    }
  }
  auto payload = cache.LoadInPlace(name_, threads);
  if (zeroing.thread.joinable()) zeroing.thread.join();
  if (payload) Load(std::move(*payload), threads, std::move(zeroed));
  if (slots_.empty()) Index();
}

std::optional<VerdictCache::Key> VerdictCache::KeyOf(const platform::FileInfo& info) {
  if (!info.regular || info.changed.IsZero()) return std::nullopt;
  auto modified = Nanos(info.modified);
  auto changed = Nanos(info.changed);
  if (!modified || !changed) return std::nullopt;
  return Key{info.device, info.inode, info.size, *modified, *changed};
}

// Anything that does not check out leaves the cache empty: it is rebuilt by the next Save.
void VerdictCache::Load(secure::CachePayload payload, size_t threads, std::vector<uint32_t> zeroed) {
  const std::span<char> bytes = payload.bytes();
  Reader in(std::string_view(bytes.data(), bytes.size()));
  uint32_t generation = 0;
  uint32_t entry_count = 0;
  uint32_t detection_count = 0;
  if (!in.Get(generation) || !in.Get(entry_count) || !in.Get(detection_count)) return;
  if (entry_count > options_.max_entries || detection_count > entry_count) return;
  std::vector<Detection> detections(detection_count);
  for (Detection& d : detections) {
    uint16_t name_size = 0;
    uint16_t id_size = 0;
    if (!in.Text(kDigestChars, d.sha256) || !in.Get(name_size) || !in.Text(name_size, d.name) ||
        !in.Get(id_size) || !in.Text(id_size, d.rule_id)) {
      return;
    }
    if (d.name.empty() || d.rule_id.empty() || !secure::IsCacheKey(d.sha256)) return;
  }
  if (in.left() != static_cast<size_t>(entry_count) * kEntryBytes) return;
  // The entries where they lie: the layout in memory is the one on disk, and the payload
  // ends on a boundary that suits them (the table is at its end, in whole entries).
  static_assert(std::is_trivially_copyable_v<Entry> && sizeof(Entry) == kEntryBytes);
  static_assert(offsetof(Entry, verdict) == 40 && offsetof(Entry, seen) == 44);
  static_assert(kEntryBytes % alignof(Entry) == 0 && alignof(std::max_align_t) % alignof(Entry) == 0);
  char* const table = bytes.data() + (bytes.size() - in.left());
  if (reinterpret_cast<uintptr_t>(table) % alignof(Entry) != 0) return;
  // The bytes were read into memory from an allocation function, where the entries' values
  // lie byte for byte.
  const std::span<Entry> entries(reinterpret_cast<Entry*>(table), entry_count);
  if (!IndexLoaded(entries, detection_count, threads, std::move(zeroed))) {
    slots_.clear();
    return;
  }
  loaded_ = std::move(payload);
  entries_ = entries;
  owned_.clear();
  detections_ = std::move(detections);
  dirty_ = false;  // what is in the file is what is in memory
  // Generations only grow; at the very end of their range the order of the old entries no
  // longer matters enough to keep.
  generation_ = generation == std::numeric_limits<uint32_t>::max() ? 1 : generation + 1;
}

std::vector<VerdictCache::Entry>& VerdictCache::Owned() {
  if (!loaded_.bytes().empty()) {
    owned_.assign(entries_.begin(), entries_.end());
    loaded_ = secure::CachePayload();
    entries_ = owned_;
  }
  return owned_;
}

// One multiply per field and one finaliser: the key's fields are folded before they are
// mixed rather than each mixed in turn, since every lookup of the walk and every entry of a
// load pays for it. The index lives in memory only, so the function may change freely.
size_t VerdictCache::HashOf(const Key& key) {
  constexpr uint64_t kOdd = 0x9e3779b97f4a7c15ULL;  // 2^64 / golden ratio, odd
  uint64_t h = key.inode * kOdd;
  h ^= (key.device + static_cast<uint64_t>(key.size)) * 0xc2b2ae3d27d4eb4fULL;
  h ^= static_cast<uint64_t>(key.changed_ns) * 0x165667b19e3779f9ULL;
  h ^= static_cast<uint64_t>(key.modified_ns);
  return static_cast<size_t>(Mix(h));
}

size_t VerdictCache::Find(const Key& key) const {
  if (slots_.empty()) return std::string::npos;
  const size_t mask = slots_.size() - 1;
  size_t at = HashOf(key) & mask;
  for (;; at = (at + 1) & mask) {
    const uint32_t slot = slots_[at];
    if (slot == 0) return std::string::npos;
    if (entries_[slot - 1].key == key) return slot - 1;
  }
}

size_t VerdictCache::SlotsFor(size_t entries) {
  size_t size = 16;
  while (size < entries * 2 + 2) size *= 2;
  return size;
}

void VerdictCache::Index() {
  const size_t size = SlotsFor(entries_.size());
  slots_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Key& key = entries_[i].key;
    size_t at = HashOf(key) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

// The slots are claimed with an atomic exchange of an empty slot (std::atomic_ref), each
// thread inserting a range of the entries: which of two keys that collide takes the first
// slot of a probe sequence depends on the threads' timing, but every key is found along its
// sequence either way (the file's keys are distinct), so no lookup's answer does. The
// threads share slots_ (through atomic_ref only) and bad; each reads its range of entries.
bool VerdictCache::IndexLoaded(std::span<const Entry> entries, uint32_t detection_count, size_t threads,
                               std::vector<uint32_t> zeroed) {
  // A larger index than needed (the file's size bounds the entries from above) only leaves
  // more slots empty.
  if (zeroed.size() >= SlotsFor(entries.size())) {
    slots_ = std::move(zeroed);
  } else {
    slots_.assign(SlotsFor(entries.size()), 0);
  }
  const size_t size = slots_.size();
  const size_t mask = size - 1;
  std::atomic<bool> bad = false;
  const auto insert = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const Entry& entry = entries[i];
      if (entry.verdict > detection_count) {
        bad = true;
        return;
      }
      for (size_t at = HashOf(entry.key) & mask;; at = (at + 1) & mask) {
        uint32_t empty = 0;
        if (std::atomic_ref<uint32_t>(slots_[at])
                .compare_exchange_strong(empty, static_cast<uint32_t>(i + 1), std::memory_order_relaxed)) {
          break;
        }
      }
    }
  };
  // A thread is worth its start (some tens of microseconds) for this many entries or more.
  constexpr size_t kPerThread = 16'384;
  const size_t count = std::clamp<size_t>(entries.size() / kPerThread, 1, std::max<size_t>(threads, 1));
  const size_t step = (entries.size() + count - 1) / count;
  std::vector<std::thread> helpers;
  size_t begin = step;  // the first range is this thread's
  try {
    for (; begin < entries.size(); begin += step) {
      helpers.emplace_back(insert, begin, std::min(entries.size(), begin + step));
    }
  } catch (const std::system_error&) {
    // No thread to be had: this one inserts what is left.
  }
  insert(0, std::min(entries.size(), step));
  if (begin < entries.size()) insert(begin, entries.size());
  for (std::thread& helper : helpers) helper.join();
  return !bad.load();
}

void VerdictCache::Insert(Entry entry) {
  // Memory stays within twice the bound between saves.
  if (entries_.size() >= 2 * options_.max_entries) Trim(options_.max_entries);
  Owned().push_back(entry);
  entries_ = owned_;
  if (slots_.size() < entries_.size() * 2 + 2) {
    Index();
    return;
  }
  const size_t mask = slots_.size() - 1;
  const Key& key = entries_.back().key;
  size_t at = HashOf(key) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = static_cast<uint32_t>(entries_.size());
}

void VerdictCache::Trim(size_t keep) {
  // Only dropping entries moves them; renumbering detections leaves every key in its slot,
  // so a save within the bound keeps the index as it is.
  const bool moved = entries_.size() > keep;
  if (moved) {
    dirty_ = true;
    std::vector<Entry>& owned = Owned();
    std::nth_element(owned.begin(), owned.begin() + static_cast<std::ptrdiff_t>(keep), owned.end(),
                     [](const Entry& a, const Entry& b) { return a.seen > b.seen; });
    owned.resize(keep);
    entries_ = owned;
  }
  // Only the detections still referred to stay.
  std::vector<Detection> kept;
  std::vector<uint32_t> renumbered(detections_.size() + 1, 0);
  for (Entry& e : entries_) {
    if (e.verdict == 0) continue;
    if (renumbered[e.verdict] == 0) {
      kept.push_back(std::move(detections_[e.verdict - 1]));
      renumbered[e.verdict] = static_cast<uint32_t>(kept.size());
    }
    e.verdict = renumbered[e.verdict];
  }
  detections_ = std::move(kept);
  if (moved) Index();
}

bool VerdictCache::Trusted(uint64_t device, const std::string& path) {
  for (const auto& [known, trusted] : devices_) {
    if (known == device) return trusted;
  }
  const bool trusted =
      options_.keeps_change_times ? options_.keeps_change_times(path) : platform::KeepsChangeTimes(path);
  devices_.emplace_back(device, trusted);
  return trusted;
}

VerdictCache::Kept VerdictCache::Check(const std::string& path, const platform::FileInfo& info,
                                       Finding* detected) {
  const std::optional<Key> key = KeyOf(info);
  if (!key) return Kept::kNone;
  std::lock_guard lock(mu_);
  if (!Trusted(info.device, path)) return Kept::kNone;
  const size_t at = Find(*key);
  if (at == std::string::npos) return Kept::kNone;
  Entry& entry = entries_[at];
  if (entry.seen != generation_) {
    entry.seen = generation_;
    ++found_;
  }
  if (entry.verdict == 0) return Kept::kClean;
  const Detection& d = detections_[entry.verdict - 1];
  detected->path = path;
  detected->size = info.size;
  detected->state = info;
  detected->sha256 = d.sha256;
  detected->name = d.name;
  detected->rule_id = d.rule_id;
  return Kept::kDetected;
}

void VerdictCache::Prefetch(const std::vector<const platform::FileInfo*>& infos) const {
  // First the index's slots, then the entries they name: each step a run of loads that the
  // processor has under way at once.
  constexpr size_t kBatch = 32;
  size_t at[kBatch];
  std::lock_guard lock(mu_);
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  for (size_t begin = 0; begin < infos.size(); begin += kBatch) {
    const size_t end = std::min(infos.size(), begin + kBatch);
    size_t count = 0;
    for (size_t i = begin; i < end; ++i) {
      if (infos[i] == nullptr) continue;
      const std::optional<Key> key = KeyOf(*infos[i]);
      if (!key) continue;
      at[count] = HashOf(*key) & mask;
      __builtin_prefetch(&slots_[at[count]]);
      ++count;
    }
    for (size_t i = 0; i < count; ++i) {
      const uint32_t slot = slots_[at[i]];
      if (slot != 0) __builtin_prefetch(&entries_[slot - 1]);
    }
  }
}

std::optional<Finding> VerdictCache::Lookup(const std::string& path, const platform::FileInfo& info) {
  Finding finding;
  const Kept kept = Check(path, info, &finding);
  if (kept == Kept::kNone) return std::nullopt;
  if (kept == Kept::kClean) {
    finding.path = path;
    finding.size = info.size;
    finding.state = info;
  }
  return finding;
}

void VerdictCache::Store(const Finding& finding) {
  if (!finding.state) return;
  const std::optional<Key> key = KeyOf(*finding.state);
  if (!key) return;
  const Time now = options_.now ? options_.now() : Time::Now();
  if (!Settled(*finding.state, now)) return;
  if (!finding.name.empty() && (finding.sha256.size() != kDigestChars || finding.name.size() > 0xFFFF ||
                                finding.rule_id.empty() || finding.rule_id.size() > 0xFFFF)) {
    return;
  }
  std::lock_guard lock(mu_);
  if (!Trusted(finding.state->device, finding.path)) return;
  uint32_t verdict = 0;
  if (!finding.name.empty()) {
    detections_.push_back(Detection{finding.sha256, finding.name, finding.rule_id});
    verdict = static_cast<uint32_t>(detections_.size());
  }
  dirty_ = true;
  if (const size_t at = Find(*key); at != std::string::npos) {
    entries_[at].verdict = verdict;
    entries_[at].seen = generation_;
    return;
  }
  Insert(Entry{*key, verdict, generation_});
}

Error VerdictCache::Save() {
  std::string payload;
  {
    std::lock_guard lock(mu_);
    const bool all_seen = found_ == entries_.size();
    if (!dirty_ && (all_seen || entries_.size() <= options_.max_entries / 2)) return Error();
    Trim(options_.max_entries);
    dirty_ = false;  // a store from here on makes it dirty again
    payload.reserve(12 + entries_.size() * kEntryBytes + detections_.size() * 100);
    Put(payload, generation_);
    Put(payload, static_cast<uint32_t>(entries_.size()));
    Put(payload, static_cast<uint32_t>(detections_.size()));
    for (const Detection& d : detections_) {
      payload += d.sha256;
      Put(payload, static_cast<uint16_t>(d.name.size()));
      payload += d.name;
      Put(payload, static_cast<uint16_t>(d.rule_id.size()));
      payload += d.rule_id;
    }
    // The entries in one copy, as Load reads them.
    payload.append(reinterpret_cast<const char*>(entries_.data()), entries_.size() * kEntryBytes);
  }
  Error err = secure::KeyedCache(dir_, kMagic, kSuffix, kDigest).Store(name_, payload);
  if (!err.ok()) {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return err;
}

size_t VerdictCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kesto::engine
