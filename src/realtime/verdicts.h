#pragma once
// What real-time protection remembers about files it has judged: a verdict per file state,
// so that a program that runs again unchanged is answered without being read. A state is
// the file's metadata (platform::FileInfo) as far as it names the file and what a write
// changes: device, inode, size, modification and change times to the nanosecond; a write,
// a rename over it or a `touch -r` that puts the modification time back all move the
// change time, so none of them can reuse a verdict.
// Verdicts also belong to the definitions they were made with: when the definitions
// change, the watcher either takes a store made for the new ones or clears its own
// (Forget).

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/time.h"
#include "platform/file.h"

namespace kesto::realtime {

// Name empty: clean. A skipped file (not regular, over the engine's limit) is stored as
// clean: there is nothing in it the engine would look at.
struct Verdict {
  std::string name;
  std::string rule_id;
  std::string sha256;
};

// A verdict lookup and store for one file at a time, path being the file's absolute path
// as the system reported it (a store may ask about its file system). Called from several
// threads at once.
class VerdictStore {
 public:
  virtual ~VerdictStore() = default;
  virtual std::optional<Verdict> Lookup(const std::string& path, const platform::FileInfo& state) = 0;
  // now: the current time on the clock of the change times. A state whose change time lies
  // within the verdict cache's settling time (engine::VerdictCache::kSettle) is not kept:
  // another write may land within the same tick of the file system's clock and leave the
  // state as it was.
  virtual void Store(const std::string& path, const platform::FileInfo& state, const Verdict& verdict,
                     Time now) = 0;
  // Drops every verdict (new definitions, when no store for them is given).
  virtual void Forget() = 0;
};

// The default store: in this process's memory, at most capacity states, the least
// recently used going first. Thread-safe (one lock).
class MemoryVerdicts final : public VerdictStore {
 public:
  explicit MemoryVerdicts(size_t capacity = 65'536) : capacity_(capacity == 0 ? 1 : capacity) {}
  std::optional<Verdict> Lookup(const std::string& path, const platform::FileInfo& state) override;
  void Store(const std::string& path, const platform::FileInfo& state, const Verdict& verdict,
             Time now) override;
  void Forget() override;
  size_t size() const;

 private:
  // The part of a FileInfo a verdict belongs to.
  struct Key {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    Time modified;
    Time changed;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const;
  };
  static Key KeyOf(const platform::FileInfo& state);
  using Order = std::list<Key>;  // most recently used first
  struct Entry {
    Verdict verdict;
    Order::iterator place;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  Order order_;                               // guarded by mu_
  std::unordered_map<Key, Entry, Hash> map_;  // guarded by mu_
};

}  // namespace kesto::realtime
