#include "scan/internal/walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "scan/internal/list.h"

namespace kesto::scan {

namespace {

// A directory's entries as the walk goes through them: in byte order of their names.
struct Listing {
  std::vector<ListedEntry> entries;
  Error error;
  // Of entries (empty when none was): the subdirectories hinted to the listers. Only such
  // a directory can have been listed ahead, or have anything below it listed ahead, so the
  // walk asks the listers about no other.
  std::vector<bool> hinted;
  // From its making until its hints are made (Lister::HintsOf moves it on or closes it), or,
  // without listers, until the walk takes it: the open directory, for its subdirectories'
  // opens.
  std::unique_ptr<KeptDirectory> kept;
};

// Takes lock's mutex, trying for a moment before it sleeps: the walk and the listers hold
// it for a microsecond or so at a time, and a thread put to sleep on it must be woken by
// the one that unlocks, a system call (on a virtual machine an interrupt to another core)
// that cost the walk's thread more than all its visits. Spinning keeps the waiters awake,
// and an unlock with none asleep is a plain store. 2,048 tries (some tens of microseconds)
// were faster on the second scan of /usr than 64, 256 or 8,192 (bench/scan/README.md).
constexpr int kSpins = 2048;
void SpinLock(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < kSpins; ++i) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}
std::unique_lock<std::mutex> SpinLocked(std::mutex& mu) {
  std::unique_lock lock(mu, std::defer_lock);
  SpinLock(lock);
  return lock;
}

// The walk's order over paths below one root: component by component, each in byte order,
// which is byte order with the separator below every other byte ("a/z" before "a-x").
struct WalkOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    const auto rank = [](char c) {
      return c == platform::kSeparator ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1;
    };
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
    }
    return a.size() < b.size();
  }
};

// A directory whose own size says it holds over a thousand or so entries (ext4 and XFS
// give the size of its blocks): listing it takes one thread tens of milliseconds, one
// metadata call after the other, so the listers start it as soon as it is hinted rather
// than in its turn, and the walk does not reach it before it is done. Only the order of
// listing ahead depends on it.
constexpr int64_t kLargeDirectoryBytes = 64 * 1024;

struct Ahead {
  std::string path;
  bool large = false;
};

// A hinted directory's parent, kept open for its open (see KeptDirectory); shared by the
// hints of its subdirectories, closed when the last of them is listed or dropped.
using Parent = std::shared_ptr<KeptDirectory>;

// The subdirectories of a listing of dir that may be listed ahead, in walk order; each is
// marked in listing.hinted.
std::vector<Ahead> AheadOf(const std::string& dir, Listing& listing, const WalkAhead& ahead) {
  std::vector<Ahead> dirs;
  if (!ahead.may_list) return dirs;
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const ListedEntry& entry = listing.entries[i];
    if (!entry.directory || !entry.error.ok() || !entry.info || !entry.info->directory ||
        entry.info->symlink) {
      continue;
    }
    std::string child = platform::JoinPath(dir, entry.name);
    if (ahead.may_list(child, *entry.info)) {
      dirs.push_back(Ahead{std::move(child), entry.info->size >= kLargeDirectoryBytes});
      if (listing.hinted.empty()) listing.hinted.resize(listing.entries.size());
      listing.hinted[i] = true;
    }
  }
  return dirs;
}

// Lists the directories that the walk will reach next, ahead of it: the subdirectories of
// each listing made, the walk's own or a lister's, are hinted, and the listers take the
// hint the walk will reach first (everything before it the walk has taken already), so
// they follow the walk's own order and work their way down the tree just ahead of it. They
// stop kAhead listings ahead of the walk, so memory stays bounded by that many listings
// (and the names of the directories waiting) beyond what the walk holds itself. A listing
// that is not ready when the walk needs it is waited for if it is under way, else made by
// the walk.
//
// The listers' lock is taken by the walk about once per run of ready listings, not once
// per directory: each take hands the walk every listing finished since the one before,
// which it keeps in held_ until it reaches them. A take costs about a microsecond against
// listers that hold the lock a moment at a time, and /usr has some 19,000 directories.
//
// The threads start with the first hint, so a walk of a directory without subdirectories
// starts none.
//
// Owned by one Walk call, on whose thread the public member functions are called; mu_
// guards the hints, the slots and the finished listings, which the listers share.
class Lister {
 public:
  // At most this many listings ahead, with at most this many entries in all (about 130
  // bytes each with their metadata, so about 4 MiB): most directories are small, and the
  // walk takes each in a few microseconds. The walk holds at most as many again, those it
  // took at once and has not reached yet.
  static constexpr size_t kAhead = 1024;
  static constexpr size_t kAheadEntries = 32'768;
  // Listers resume once the walk has taken half of that: a wake-up costs about as much as
  // listing a small directory, so they are woken for a batch, not for each listing.
  static constexpr size_t kResume = kAhead / 2;
  static constexpr size_t kResumeEntries = kAheadEntries / 2;

  explicit Lister(const WalkAhead& ahead) : ahead_(ahead) {}
  ~Lister() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  // The listing of dir, ahead or now; hinted: dir was hinted to the listers (its parent's
  // listing says so). Without listers the walk lists on its own thread, dir relative to
  // held when given: its parent directory, which the walk keeps open while it goes through
  // the parent's entries (the listing's kept directory, for dir's own subdirectories).
  Listing Take(const std::string& dir, bool hinted, const KeptDirectory* held = nullptr) {
    if (ahead_.listers == 0) return List(dir, held);
    Parent parent;
    if (hinted) {
      if (std::optional<Listing> ahead = TakeAhead(dir, parent)) return std::move(*ahead);
    }
    Listing listing = List(dir, parent.get());
    parent.reset();
    Hints hints = HintsOf(dir, listing);
    if (hints.dirs.empty()) return listing;
    Start();
    std::unique_lock lock = SpinLocked(mu_);
    const bool wake = hints_.empty() && filling_;  // otherwise they are busy, or resume later
    HintLocked(hints);
    HandOverLocked();
    lock.unlock();
    if (wake) wake_.notify_all();
    return listing;
  }

  // The listing of dir, made now on this thread, sorted: a large directory's
  // metadata calls shared with the other listers. dir is opened relative to parent, when
  // given (its parent directory's, kept); the directory is kept in the listing for its own
  // subdirectories.
  Listing List(const std::string& dir, const KeptDirectory* parent) {
    Listing listing;
    DirectoryListing reading(dir, parent, listing.error);
    std::vector<ListedEntry>& entries = reading.entries();
    const size_t count = entries.size();
    if (count < kShareEntries || ahead_.listers == 0) {
      reading.Stat(0, count);
      listing.entries = std::move(entries);
      std::sort(listing.entries.begin(), listing.entries.end(),
                [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });  // bytes
      listing.kept = reading.Keep();
      return listing;
    }
    // The order is found while the others state the entries (Stat only reads the names),
    // and the entries are put in it once they are done.
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), uint32_t{0});
    Share(reading, [&] {
      std::sort(order.begin(), order.end(),
                [&](uint32_t a, uint32_t b) { return entries[a].name < entries[b].name; });  // bytes
    });
    listing.entries.reserve(count);
    for (const uint32_t at : order) listing.entries.push_back(std::move(entries[at]));
    listing.kept = reading.Keep();
    return listing;
  }

  // A listing that the walk has gone through. Its entries were allocated by the thread
  // that listed it, and freeing memory of another thread's arena costs more than its own:
  // a lister frees it, off the walk's thread, once handed over with the next take.
  void Spend(Listing listing) {
    if (threads_.empty()) return;  // freed here
    if (spent_walk_.finished.size() >= kSpentHeld) {
      // Handed over now if the lock is free and the listers took the last lot; else freed
      // here, so that memory stays bounded when the listers have nothing to do.
      const std::unique_lock lock(mu_, std::try_to_lock);
      if (!lock.owns_lock() || !spent_.empty()) return;
      HandOverLocked();
    }
    spent_walk_.finished.push_back(Finished{{}, std::move(listing), false});
  }

  // dir, hinted or not (as for Take), will not be entered: what was listed of it and below
  // it is dropped.
  void Forget(const std::string& dir, bool hinted) {
    // Only a listing made ahead hints what lies below a directory, so below a directory
    // that was never hinted nothing was listed ahead either, and the sweep is not needed.
    if (ahead_.listers == 0 || !hinted) return;
    const auto below = [&dir](const std::string& path) {
      return path == dir ||
             (path.starts_with(dir) && path.size() > dir.size() &&
              (dir.back() == platform::kSeparator || path[dir.size()] == platform::kSeparator));
    };
    std::erase_if(held_, [&](const auto& held) { return below(held.first); });
    const std::unique_lock lock = SpinLocked(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      const std::string& path = it->first;
      if (!below(path)) {
        ++it;
        continue;
      }
      if (it->second.state == Slot::kListing) {
        it->second.forgotten = true;  // its lister drops it
        ++it;
        continue;
      }
      if (it->second.state == Slot::kHinted) {
        hints_.erase(it->first);
        large_.erase(it->first);
      }
      it = slots_.erase(it);
    }
    std::erase_if(finished_, [&](const Finished& done) {
      if (!below(done.dir)) return false;
      --ready_;
      ready_entries_ -= done.listing.entries.size();
      return true;
    });
    if (Resume()) wake_.notify_all();
  }

 private:
  // A directory hinted (not started yet), being listed, or listed and in finished_ for the
  // walk to take.
  struct Slot {
    enum State { kHinted, kListing, kDone };
    State state = kHinted;
    bool forgotten = false;  // the walk will not enter it: dropped once listed
    Parent parent;           // its parent directory, kept open, until it is opened
  };
  // A listing made ahead, handed in by its lister.
  struct Finished {
    std::string dir;
    Listing listing;
    bool failed = false;  // the lister ran out of memory: the walk lists it itself
  };

  // The listing of dir if it was made ahead, waited for while under way; nothing when the
  // walk is to make it: not started (its hint is dropped, and its parent directory, kept
  // open, handed to parent), or failed.
  std::optional<Listing> TakeAhead(const std::string& dir, Parent& parent) {
    auto held = held_.find(dir);
    if (held == held_.end()) {
      std::unique_lock lock = SpinLocked(mu_);
      bool found = false;
      for (;;) {
        // Everything finished since the last take, in one go: moved, not copied, under the
        // lock, and sorted into held_ after it.
        for (Finished& done : finished_) {
          found = found || done.dir == dir;
          --ready_;
          ready_entries_ -= done.listing.entries.size();
          // The slot's node and its key were made by a lister: freed by one too.
          spent_walk_.nodes.push_back(slots_.extract(done.dir));
          taken_.push_back(std::move(done));
        }
        finished_.clear();
        if (found) break;
        auto it = slots_.find(dir);
        if (it == slots_.end()) break;  // nothing ahead
        if (it->second.state == Slot::kListing) {
          // Under way: meanwhile the walk lists the next small directory no lister has
          // started, if there is one, rather than leave its core idle; else it waits.
          if (!ListNextLocked(lock)) done_.wait(lock, [this] { return !finished_.empty(); });
          continue;
        }
        hints_.erase(dir);  // not started: the walk lists it now
        large_.erase(dir);
        parent = std::move(it->second.parent);
        slots_.erase(it);
        break;
      }
      HandOverLocked();
      const bool wake = Resume();
      lock.unlock();
      if (wake) wake_.notify_all();
      for (Finished& done : taken_) {
        std::string key = done.dir;
        held_.emplace(std::move(key), std::move(done));
      }
      taken_.clear();
      held = held_.find(dir);
      if (held == held_.end()) return std::nullopt;
    }
    Listing listing = std::move(held->second.listing);
    const bool failed = held->second.failed;
    // Its path was allocated by the lister that made it: freed by one too.
    if (!threads_.empty()) spent_walk_.finished.push_back(std::move(held->second));
    held_.erase(held);
    if (failed) return std::nullopt;
    return listing;
  }

  // With mu_ held (lock), on the walk's thread: lists the first hint as a lister would,
  // unless there is none it may take (a large directory is the listers'); the lock is
  // released meanwhile. False if it listed nothing.
  bool ListNextLocked(std::unique_lock<std::mutex>& lock) {
    if (hints_.empty() || !Room() || large_.contains(*hints_.begin())) return false;
    std::string dir = std::move(hints_.extract(hints_.begin()).value());
    Slot& slot = slots_.find(dir)->second;
    slot.state = Slot::kListing;
    Parent parent = std::move(slot.parent);
    ++listing_;
    lock.unlock();
    Finished done;
    Hints hints;
    try {
      done.listing = List(dir, parent.get());
      parent.reset();
      hints = HintsOf(dir, done.listing);
    } catch (const std::exception&) {  // allocation failures: listed again when reached
      done.listing = Listing();
      hints = Hints();
      done.failed = true;
    }
    done.dir = std::move(dir);
    walk_listed_.emplace_back(std::move(done), std::move(hints));
    SpinLock(lock);
    HandInLocked(walk_listed_);
    return true;
  }

  // Starts the listers, once: called by the walk's thread before its first hint.
  void Start() {
    if (started_) return;
    started_ = true;
    try {
      for (size_t i = 0; i < ahead_.listers; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: those started list, or the walk lists each directory itself.
    }
  }
  // A directory of this many entries or more has its metadata calls (one fstatat each,
  // about 1.5 µs) shared out between the listers in chunks, so that it takes about as long
  // as its names take to read: /usr/share/man/man1, 18,161 entries, took one lister 26 ms,
  // all of it the walk waiting. The entries stay where the names put them, in their order.
  static constexpr size_t kShareEntries = 2048;
  static constexpr size_t kShareChunk = 256;

  // One directory's metadata calls being shared out. Chunks are claimed with next and
  // counted with done; reading is the sharer's (a lister, or the walk listing for itself),
  // which waits until done reaches chunks before it goes on, so no one touches reading
  // after that. Helpers hold the Shared itself by its shared_ptr.
  struct Shared {
    Shared(DirectoryListing& listing, size_t count) : reading(listing), chunks(count) {}
    DirectoryListing& reading;
    size_t chunks;
    std::atomic<size_t> next = 0;
    std::atomic<size_t> done = 0;
  };

  // Stats reading's entries with the help of whichever listers are free, doing meanwhile
  // first: work that only reads the entries' names.
  void Share(DirectoryListing& reading, const std::function<void()>& meanwhile) {
    const size_t count = reading.entries().size();
    auto shared = std::make_shared<Shared>(reading, (count + kShareChunk - 1) / kShareChunk);
    {
      const std::unique_lock lock = SpinLocked(mu_);
      shared_.push_back(shared);
    }
    wake_.notify_all();
    meanwhile();
    Help(*shared);
    std::unique_lock lock = SpinLocked(mu_);
    std::erase(shared_, shared);
    shared_done_.wait(lock, [&] { return shared->done.load() == shared->chunks; });
  }

  // Stats chunks of shared until none is left to claim.
  void Help(Shared& shared) {
    const size_t count = shared.reading.entries().size();
    for (size_t chunk; (chunk = shared.next.fetch_add(1)) < shared.chunks;) {
      shared.reading.Stat(chunk * kShareChunk, std::min(count, (chunk + 1) * kShareChunk));
      if (shared.done.fetch_add(1) + 1 == shared.chunks) {
        // Under mu_, so that the sharer cannot miss it between its check and its wait.
        const std::unique_lock lock = SpinLocked(mu_);
        shared_done_.notify_all();
      }
    }
  }

  // With mu_ held (lock): helps with a directory being shared, if there is one; false if
  // not. The lock is released while helping.
  bool HelpLocked(std::unique_lock<std::mutex>& lock) {
    if (shared_.empty()) return false;
    std::shared_ptr<Shared> shared = shared_.front();
    if (shared->next.load() >= shared->chunks) {
      shared_.erase(shared_.begin());  // every chunk claimed: nothing more to help with
      return true;
    }
    lock.unlock();
    Help(*shared);
    SpinLock(lock);
    return true;
  }

  // Listings spent by the walk and not yet handed over: beyond this many, the walk hands
  // them over at once or frees them itself.
  static constexpr size_t kSpentHeld = 256;

  // Hints with their containers' nodes made outside mu_, so that under it they are only
  // spliced in.
  struct Hints {
    std::set<std::string, WalkOrder> dirs;
    std::unordered_map<std::string, Slot> slots;
    std::set<std::string, WalkOrder> large;  // of dirs, the large directories
  };
  static Hints Prepare(std::vector<Ahead> dirs, const Parent& parent) {
    Hints hints;
    for (Ahead& dir : dirs) {
      hints.slots.try_emplace(dir.path, Slot{Slot::kHinted, false, parent});
      if (dir.large) hints.large.insert(dir.path);
      hints.dirs.insert(std::move(dir.path));
    }
    return hints;
  }

  // At most this many directories are kept open for their subdirectories' opens at once
  // (each until the last of its hinted subdirectories is opened): far below the usual limit
  // of 1,024 descriptors, which the engine's reads share. Beyond it a directory is closed
  // after its listing and its subdirectories are opened by their paths, as the walk's own
  // listings without listers are.
  static constexpr size_t kMaxKept = 256;

  // The hints of listing's subdirectories (see AheadOf), each with listing's directory,
  // kept open, if there are any and the bound allows; else that directory is closed.
  Hints HintsOf(const std::string& dir, Listing& listing) {
    std::unique_ptr<KeptDirectory> kept = std::move(listing.kept);
    std::vector<Ahead> dirs = AheadOf(dir, listing, ahead_);
    Parent parent;
    if (kept && !dirs.empty()) {
      if (kept_.fetch_add(1, std::memory_order_relaxed) < kMaxKept) {
        // The deleter counts it out; it is also called if making the shared pointer fails.
        parent = Parent(kept.release(), [this](KeptDirectory* closing) {
          delete closing;
          kept_.fetch_sub(1, std::memory_order_relaxed);
        });
      } else {
        kept_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    return Prepare(std::move(dirs), parent);
  }

  // With mu_ held.
  void HintLocked(Hints& hints) {
    slots_.merge(hints.slots);
    // What stays behind was hinted already.
    for (const auto& [dir, slot] : hints.slots) {
      hints.dirs.erase(dir);
      hints.large.erase(dir);
    }
    hints_.merge(hints.dirs);
    large_.merge(hints.large);
  }

  // With mu_ held, on the walk's thread: its spent listings go to the listers to free.
  void HandOverLocked() {
    if (spent_walk_.empty() || !spent_.empty()) return;
    std::swap(spent_, spent_walk_);
  }

  // With mu_ held: whether a lister may start another listing.
  bool Room() const { return ready_ + listing_ < kAhead && ready_entries_ < kAheadEntries; }

  // With mu_ held: whether the listers, stopped a full batch ahead, are to resume now.
  bool Resume() {
    if (filling_ || ready_ + listing_ > kResume || ready_entries_ > kResumeEntries) return false;
    filling_ = true;
    return true;
  }

  // With mu_ held: listings a lister made, handed in, each with the hints of its
  // subdirectories (before the walk can take the listing and enter them).
  void HandInLocked(std::vector<std::pair<Finished, Hints>>& listed) {
    for (auto& [done, hints] : listed) {
      --listing_;
      // Only the walk erases a slot, and never one being listed.
      auto it = slots_.find(done.dir);
      if (it->second.forgotten) {
        slots_.erase(it);
        continue;
      }
      it->second.state = Slot::kDone;
      ++ready_;
      ready_entries_ += done.listing.entries.size();
      finished_.push_back(std::move(done));
      HintLocked(hints);
    }
    if (!listed.empty()) done_.notify_all();
    listed.clear();
  }

  // A lister claims up to this many hints at once where there are plenty (more than two
  // per lister), lists them one after the other, and hands in what it finished in one take
  // of the lock: after the last, or before whenever the lock is free at the first try. On
  // the second scan of /usr, 8 was faster than one at a time (a take per listing) and 4,
  // and as fast as 16 (bench/scan/README.md).
  static constexpr size_t kClaim = 8;

  void Work() {
    std::vector<std::string> claimed;
    std::vector<Parent> parents;                     // of claimed: their parents, kept open
    std::vector<std::pair<Finished, Hints>> listed;  // not handed in yet
    std::unique_lock lock = SpinLocked(mu_);
    for (;;) {
      if (!Room()) filling_ = false;
      wake_.wait(lock,
                 [this] { return stopping_ || !shared_.empty() || (filling_ && !hints_.empty() && Room()); });
      if (stopping_) return;
      if (HelpLocked(lock)) continue;
      claimed.clear();
      // A large directory first, alone; else those the walk reaches first.
      if (!large_.empty()) {
        claimed.push_back(std::move(hints_.extract(*large_.begin()).value()));
        large_.erase(large_.begin());
      } else {
        const size_t want = std::clamp<size_t>(hints_.size() / (2 * ahead_.listers), 1, kClaim);
        while (claimed.size() < want && !hints_.empty() && (claimed.empty() || Room()) &&
               !large_.contains(*hints_.begin())) {
          claimed.push_back(std::move(hints_.extract(hints_.begin()).value()));
        }
      }
      parents.resize(claimed.size());
      for (size_t i = 0; i < claimed.size(); ++i) {
        Slot& slot = slots_.find(claimed[i])->second;
        slot.state = Slot::kListing;
        parents[i] = std::move(slot.parent);
        ++listing_;
      }
      Spent spent;
      std::swap(spent, spent_);
      lock.unlock();
      spent = Spent();
      for (size_t i = 0; i < claimed.size(); ++i) {
        Finished done;
        Hints hints;
        try {
          done.listing = List(claimed[i], parents[i].get());
          parents[i].reset();
          hints = HintsOf(claimed[i], done.listing);
        } catch (const std::exception&) {  // allocation failures: the walk lists it itself
          done.listing = Listing();
          hints = Hints();
          done.failed = true;
        }
        done.dir = std::move(claimed[i]);
        listed.emplace_back(std::move(done), std::move(hints));
        if (i + 1 == claimed.size()) {
          SpinLock(lock);
          HandInLocked(listed);  // and on to the next claim in the same take
        } else if (lock.try_lock()) {
          HandInLocked(listed);
          lock.unlock();
        }
      }
    }
  }

  // Directories kept open for their subdirectories (see kMaxKept), counted by the hints'
  // Parent deleters on whichever thread drops the last hint. First of the members, so that
  // it outlives every slot and listing that holds one.
  std::atomic<size_t> kept_ = 0;
  const WalkAhead& ahead_;
  std::mutex mu_;
  std::condition_variable wake_;                 // a hint to list, room ahead, or stopping
  std::condition_variable done_;                 // a listing is finished
  std::condition_variable shared_done_;          // a shared directory's last chunk is done
  std::vector<std::shared_ptr<Shared>> shared_;  // guarded by mu_: directories being shared out
  std::set<std::string, WalkOrder> hints_;       // guarded by mu_: slots hinted, not started
  std::set<std::string, WalkOrder> large_;       // guarded by mu_: the large directories of hints_
  std::unordered_map<std::string, Slot> slots_;  // guarded by mu_: hinted, being listed, finished
  std::vector<Finished> finished_;               // guarded by mu_: listed, for the walk to take
  size_t listing_ = 0;                           // guarded by mu_: slots being listed
  size_t ready_ = 0;                             // guarded by mu_: listings finished, not taken
  size_t ready_entries_ = 0;                     // guarded by mu_: the entries of those
  bool filling_ = true;                          // guarded by mu_: listers may start more
  bool stopping_ = false;                        // guarded by mu_
  // What the walk is done with, made on the listers' threads: freed by a lister, since
  // glibc frees another thread's memory under that thread's arena lock.
  struct Spent {
    std::vector<Finished> finished;  // listings and the paths they were listed for
    std::vector<std::unordered_map<std::string, Slot>::node_type> nodes;  // of slots_
    bool empty() const { return finished.empty() && nodes.empty(); }
  };
  Spent spent_;  // guarded by mu_: for a lister to free
  // The walk's thread only: listings not handed over yet, listings taken from finished_
  // and not sorted into held_ yet, and those taken and not reached yet.
  Spent spent_walk_;
  std::vector<Finished> taken_;
  std::vector<std::pair<Finished, Hints>> walk_listed_;  // ListNextLocked's, handed in at once
  std::unordered_map<std::string, Finished> held_;
  // Started (with the first hint) and joined by the walk's thread; the listers never read
  // it.
  bool started_ = false;
  std::vector<std::thread> threads_;
};

class Walker {
 public:
  static constexpr size_t kBeforeVisits = 16;
  // Without listers, the directories on the way down to the one being walked are kept open
  // (one descriptor each) so that each subdirectory is opened relative to the directory
  // that was listed: by its whole path, a parent replaced by a link meanwhile would be
  // walked through, into another tree. Deeper than this, directories are opened by path.
  static constexpr size_t kMaxHeld = 64;

  Walker(const Visitor& visit, const WalkAhead& ahead) : visit_(visit), ahead_(ahead), lister_(ahead) {}

  // hinted: path's directory was hinted to the listers (Lister::Take); held: its parent
  // directory, kept open by the walk (none with listers, which keep their own).
  Error Entry(const std::string& path, bool directory, const platform::FileInfo* info, bool hinted,
              const KeptDirectory* held = nullptr) {
    auto decision = visit_(path, directory, info, Error());
    if (!decision.ok()) return decision.error();
    if (!directory) return Error();
    if (*decision == Visit::kSkipDirectory) {
      lister_.Forget(path, hinted);
      return Error();
    }

    Listing listing = lister_.Take(path, hinted, held);
    // With listers the listing's directory went to its hints; without, it is kept here.
    std::unique_ptr<KeptDirectory> kept = std::move(listing.kept);
    if (depth_ >= kMaxHeld) kept.reset();
    if (!listing.error.ok()) {
      if (auto again = visit_(path, true, nullptr, listing.error); !again.ok()) return again.error();
    }
    // Runs of kBeforeVisits entries, each announced while the one before it is visited.
    const size_t count = listing.entries.size();
    const bool announce = static_cast<bool>(ahead_.before_visits);
    if (announce && count != 0) ahead_.before_visits(listing.entries, 0, std::min(count, kBeforeVisits));
    // One string for every entry's path, the directory's part copied in again each time:
    // an allocation per directory rather than per entry.
    const std::string prefix = platform::JoinPath(path, "");
    std::string child;
    for (size_t i = 0; i < listing.entries.size(); ++i) {
      const ListedEntry& entry = listing.entries[i];
      if (announce && i % kBeforeVisits == 0 && i + kBeforeVisits < count) {
        ahead_.before_visits(listing.entries, i + kBeforeVisits, std::min(count, i + 2 * kBeforeVisits));
      }
      child.assign(prefix);
      child += entry.name;
      if (!entry.error.ok()) {
        if (auto reported = visit_(child, false, nullptr, entry.error); !reported.ok())
          return reported.error();
        continue;
      }
      const platform::FileInfo* child_info = entry.info ? &*entry.info : nullptr;
      const bool child_hinted = !listing.hinted.empty() && listing.hinted[i];
      ++depth_;
      Error err = Entry(child, entry.directory, child_info, child_hinted, kept.get());
      --depth_;
      if (!err.ok()) return err;
    }
    lister_.Spend(std::move(listing));
    return Error();
  }

 private:
  const Visitor& visit_;
  const WalkAhead& ahead_;
  Lister lister_;
  size_t depth_ = 0;  // of the directory being walked below the root
};

}  // namespace

Error Walk(const std::string& root, const Visitor& visit, const WalkAhead& ahead) {
  try {
    auto info = platform::StatNoFollow(root);
    if (!info.ok()) {
      auto reported = visit(root, false, nullptr, info.error());
      return reported.ok() ? Error() : reported.error();
    }
    // A link given as a root is not followed either.
    const bool directory = info->directory && !info->symlink;
    WalkAhead alone;
    alone.before_visits = ahead.before_visits;
    Walker walker(visit, directory ? ahead : alone);
    return walker.Entry(root, directory, &*info, false);
  } catch (const std::exception& e) {  // allocation failures
    return Error::Message("walk " + root + ": " + e.what());
  }
}

}  // namespace kesto::scan
