#pragma once
// The engine's verdicts kept between scans, so that a file unchanged since it was last
// read is not read again for the same rules: one file of the state directory's
// kVerdictCacheDir (secure/keyed_cache.h: private, replaced in one step, checked against
// damage), named after the SHA-256 of the program version and the engine's rules. Only
// files of file systems that keep real change times (platform::KeepsChangeTimes) are
// looked up or kept: FAT and exFAT derive the change time from the modification time.
//
// An entry is keyed by the file's identity and state: device and inode (on Windows the
// volume and the file ID), size, and the modification and change times to the
// nanosecond. Any write moves the change time, also when the modification time is put
// back (touch -r), and no call sets the change time back, so a file that was touched in
// any way misses. An entry is stored only from a read that saw the same state before and
// after (Finding::state) and whose change time lies at least kSettle in the past: a write
// can land within the same tick of the clock as the read before it and leave the time
// where it was.
//
// The cache never makes a verdict wrong, only work saved or not: a file that is missing,
// damaged, foreign, over-large or made for other rules or another program version is
// ignored and replaced at the next Save. A cache of other rules is never read.
//
// Bound: kMaxEntries entries (48 bytes each on disk, about 46 MiB at the bound; about 60
// bytes each in memory); beyond it the entries least recently seen (by scan generation)
// are dropped. A run that stored or dropped nothing does not write the file back (the
// second scan of an unchanged tree would otherwise rewrite and hash all of it to move
// only the generations of its entries), unless the cache is past half its bound and the
// run did not see every entry: there the order of last sightings decides what a coming
// eviction drops. Below that, an entry found only by runs that wrote nothing back keeps
// the generation of its last written sighting, and may be dropped a little early.
//
// ClamAV daemon verdicts are not kept here: nothing tells which database a daemon
// answered from, so no key is sound for them.
//
// Thread safety: every member function may be called from any thread; mu_ guards the
// entries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "engine/engine.h"
#include "platform/file.h"
#include "secure/keyed_cache.h"

namespace kesto::engine {

// The state directory's subdirectory of the cache.
inline constexpr std::string_view kVerdictCacheDir = "verdict-cache";

class VerdictCache {
 public:
  static constexpr size_t kMaxEntries = 1'000'000;
  static constexpr std::chrono::seconds kSettle{1};
  // Whether a verdict of state may be kept at now (the clock of the change times): its
  // change time lies at least kSettle in the past. A change time ahead of the clock is not
  // settled either. Every store of verdicts of file states keeps this one rule.
  static bool Settled(const platform::FileInfo& state, Time now) {
    return now.Since(state.changed) >= kSettle;
  }

  struct Options {
    size_t max_entries = kMaxEntries;
    std::function<Time()> now;  // the wall clock; empty: Time::Now
    // Whether the file system holding a path keeps real change times; empty:
    // platform::KeepsChangeTimes. Asked once per device.
    std::function<bool(const std::string& path)> keeps_change_times;
    // Threads that load the file (read it, check it and index its entries), this one among
    // them; 0: one per usable core, at most kMaxLoadThreads. A run in the background, which
    // is to leave the other cores alone, passes 1.
    size_t load_threads = 0;
  };
  static constexpr size_t kMaxLoadThreads = 8;

  // Loads the cache in dir for engine's rules; a cache that cannot be used starts empty.
  VerdictCache(std::string dir, const Engine& engine, Options options);
  VerdictCache(std::string dir, const Engine& engine) : VerdictCache(std::move(dir), engine, Options()) {}
  VerdictCache(const VerdictCache&) = delete;
  VerdictCache& operator=(const VerdictCache&) = delete;

  enum class Kept {
    kNone,      // nothing kept for this state
    kClean,     // kept as clean
    kDetected,  // kept as a detection
  };

  // What is kept for the file at path whose metadata is info (as for Lookup), without
  // building a Finding for a clean file: for a detection, *detected is set as Lookup's.
  Kept Check(const std::string& path, const platform::FileInfo& info, Finding* detected);

  // Starts loading from memory what Check will read for each of infos (null or not a
  // regular file: nothing), so that the lookups of a run of files wait for memory once
  // together rather than twice each in turn. Changes nothing.
  void Prefetch(const std::vector<const platform::FileInfo*>& infos) const;

  // The verdict for the file at path whose metadata (taken without following a link, or
  // of an open descriptor) is info, when one is kept: the Finding that a scan gave it,
  // with path set and, for a clean file, no digest (sha256 empty). Nothing for anything
  // that is not a regular file.
  std::optional<Finding> Lookup(const std::string& path, const platform::FileInfo& info);

  // Keeps the verdict of finding, a successful result of a scan of this cache's engine,
  // under finding.state; does nothing without a state or while its change time is recent.
  void Store(const Finding& finding);

  // Writes the cache back, least recently seen entries beyond the bound dropped, when
  // anything is to be written (see above); a cache that could not be loaded is always
  // written, which replaces a damaged or foreign file. A failure only costs the reads it
  // would have saved; callers may ignore it.
  Error Save();

  size_t size() const;

 private:
  struct Key {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Laid out as on disk (kEntryBytes, no padding), so a loaded file's entries are used
  // where they lie.
  struct Entry {
    Key key;
    uint32_t verdict = 0;  // 0 clean, else 1 + index into detections_
    uint32_t seen = 0;     // the generation that last stored or found it
  };
  struct Detection {
    std::string sha256;
    std::string name;
    std::string rule_id;
  };

  static std::optional<Key> KeyOf(const platform::FileInfo& info);
  static size_t HashOf(const Key& key);
  // zeroed: the index's slots made ahead, all empty (see the constructor); used when large
  // enough for the entries.
  void Load(secure::CachePayload payload, size_t threads, std::vector<uint32_t> zeroed);
  size_t Find(const Key& key) const;  // index into entries_, or npos
  void Index();                       // rebuilds slots_ from entries_
  // Builds slots_ for entries, with up to threads threads, checking meanwhile that each
  // names a detection of detection_count or none; false (and slots_ left to rebuild) if not.
  // zeroed as for Load.
  bool IndexLoaded(std::span<const Entry> entries, uint32_t detection_count, size_t threads,
                   std::vector<uint32_t> zeroed);
  static size_t SlotsFor(size_t entries);  // the index's size for so many entries
  void Insert(Entry entry);
  std::vector<Entry>& Owned();  // entries_ in owned_, copied there if they were loaded_
  void Trim(size_t keep);       // keeps the keep entries seen last
  // Whether entries for files of device (one of them at path) can be trusted. With mu_ held.
  bool Trusted(uint64_t device, const std::string& path);

  const std::string dir_;
  std::string name_;  // the cache key: SHA-256 of the program version and the rules
  const Options options_;

  mutable std::mutex mu_;
  uint32_t generation_ = 1;  // guarded by mu_
  // guarded by mu_: the entries, in the loaded file's bytes (loaded_) until the first is
  // added or dropped, then in owned_: the second scan of an unchanged tree copies none.
  std::span<Entry> entries_;
  secure::CachePayload loaded_;        // guarded by mu_
  std::vector<Entry> owned_;           // guarded by mu_
  std::vector<uint32_t> slots_;        // guarded by mu_: open addressing, 0 empty, else index + 1
  std::vector<Detection> detections_;  // guarded by mu_
  std::vector<std::pair<uint64_t, bool>> devices_;  // guarded by mu_: Trusted's answers
  // guarded by mu_: something to write back (stored, dropped, or a cache that was not loaded)
  bool dirty_ = true;
  size_t found_ = 0;  // guarded by mu_: entries that this generation found, each counted once
};

}  // namespace kesto::engine
