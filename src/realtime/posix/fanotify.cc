// The Linux source: two fanotify groups with marks on the file systems that hold the
// roots, and events filtered here to files under a root. Programs about to run come
// through a group of the content class (its permission events let a program wait for our
// answer); written files through a notification group of their own, so that a storm of
// writes never queues up in front of a waiting program, and can be read in batches.
//
// Threads: the program reader (answers at once whatever needs no scan, and "allow" for
// every program whose deadline passed), two judges (scan programs that are not
// remembered), and the write reader. Program answers go through mu_, so each program is
// answered exactly once, whoever is first; a judge whose program the deadline answered
// drops its result. Stopping answers every program still waiting, then closes the groups,
// which makes the kernel allow whatever it had not handed over yet.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "realtime/internal/source.h"

namespace kesto::realtime {

namespace {

using Clock = std::chrono::steady_clock;

// Programs whose judgement waits; beyond these, a program is allowed at once (and noted):
// a burst of new programs must not queue up behind the judges without bound.
constexpr size_t kMaxWaiting = 256;
constexpr int kJudges = 2;
// After a read that found many written files (a storm: an unpack, a build), the write
// reader lets more gather this long before it reads again: the writers then wake it a few
// hundred times a second instead of once per file, for a few milliseconds more before a
// detection. A lone write is read at once.
constexpr int kWriteBatchMs = 5;
constexpr size_t kStormEvents = 16;

int SystemInit(unsigned flags, unsigned event_flags) { return fanotify_init(flags, event_flags); }
int SystemMark(int fd, unsigned flags, uint64_t mask, const char* path) {
  return fanotify_mark(fd, flags, mask, AT_FDCWD, path);
}

// The path of an open descriptor, as this process's mount namespace shows it. Read into
// the stack and copied once at its own length: every event pays for it, on the way to a
// waiting program's answer too.
std::optional<std::string> PathOf(int fd) {
  std::array<char, 32> link{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  std::array<char, PATH_MAX> path;  // NOLINT(cppcoreguidelines-pro-type-member-init): readlink fills it
  const ssize_t n = readlink(link.data(), path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
  return std::string(path.data(), static_cast<size_t>(n));
}

// A program that waits for its answer. The descriptor is the kernel's handle of the very
// file being run; it stays open until the last holder lets go, after the answer.
struct Waiting {
  platform::File file;
  std::string path;
  platform::FileInfo state;
  Clock::time_point deadline;
  bool answered = false;  // guarded by FanotifySource::mu_
  // Set by its judge once the engine found it clean and the ClamAV daemon is being asked;
  // read by whoever answers it at the deadline, to say so.
  std::atomic<bool> asking_daemon{false};
};

class FanotifySource final : public Source {
 public:
  explicit FanotifySource(Core& core) : core_(core) {
    auto [ctx, cancel] = Context().WithCancel();
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  ~FanotifySource() override {
    if (wake_.valid()) {
      const uint64_t one = 1;
      (void)!write(wake_.native(), &one, sizeof one);
    }
    if (exec_reader_.joinable()) exec_reader_.join();
    if (write_reader_.joinable()) write_reader_.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cancel_();
    judge_cv_.notify_all();
    for (std::thread& judge : judges_) judge.join();
    ReleaseAll();
    // The groups close last: the kernel then allows whatever it had not handed over.
  }

  Error Open() {
    const SystemCalls& calls = core_.seams().calls;
    auto init = calls.fanotify_init ? calls.fanotify_init : SystemInit;
    auto mark = calls.fanotify_mark ? calls.fanotify_mark : SystemMark;
    constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
    const int writes = init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, kEventFlags);
    if (writes < 0) return Error::System(errno, "fanotify_init", "(needs CAP_SYS_ADMIN)");
    writes_ = platform::File(writes, "fanotify writes");
    std::string why_not_blocking;
    const int execs = init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, kEventFlags);
    if (execs < 0) {
      why_not_blocking = Error::System(errno, "fanotify_init", "content class").text();
    } else {
      execs_ = platform::File(execs, "fanotify programs");
    }

    size_t marked = 0;
    Error last;
    for (const std::string& root : core_.options().roots) {
      if (Error err = MarkRoot(mark, writes_, root, FAN_CLOSE_WRITE); !err.ok()) {
        core_.Note(model::events::kRealtimeRootUnwatched, root + ": " + err.text());
        last = err;
        continue;
      }
      ++marked;
      if (!execs_.valid()) continue;
      // A kernel built without permission events refuses the mask, not the mark.
      if (Error err = MarkRoot(mark, execs_, root, FAN_OPEN_EXEC_PERM); !err.ok()) {
        why_not_blocking = err.text();
        execs_ = platform::File();  // its marks on earlier roots go with it
      }
    }
    if (marked == 0) return last.ok() ? Error::Message("no root to watch") : last;
    core_.SetBlocking(execs_.valid());
    if (!execs_.valid()) {
      core_.Note(model::events::kRealtimeLimited, "programs are not held before they run: " +
                                                      why_not_blocking + "; written files are still scanned");
    }

    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Error::System(errno, "eventfd", "");
    wake_ = platform::File(wake, "eventfd");
    self_ = getpid();
    write_reader_ = std::thread([this] { ReadWrites(); });
    if (execs_.valid()) {
      exec_reader_ = std::thread([this] { ReadPrograms(); });
      for (int i = 0; i < kJudges; ++i) judges_.emplace_back([this] { Judge(); });
    }
    return Error();
  }

 private:
  // Marks the file system that holds root (every mount of it, so that no other path to the
  // same files escapes), or where a file system cannot be marked as a whole, its mount.
  static Error MarkRoot(const std::function<int(int, unsigned, uint64_t, const char*)>& mark,
                        const platform::File& group, const std::string& root, uint64_t mask) {
    if (mark(group.native(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, root.c_str()) == 0) return Error();
    const int fs_errno = errno;
    if (fs_errno == ENOENT || fs_errno == ENOTDIR) return Error::System(fs_errno, "fanotify_mark", root);
    if (mark(group.native(), FAN_MARK_ADD | FAN_MARK_MOUNT, mask, root.c_str()) == 0) return Error();
    return Error::System(errno, "fanotify_mark", root);
  }

  // Writes the judgement's answer unless the deadline or the stop answered already. What
  // the answer calls for is counted and handed on first, so that the counters never lag
  // behind what the program has seen.
  void Answer(Waiting& waiting, const Judgement& judgement) {
    std::lock_guard lock(mu_);
    if (waiting.answered) return;
    waiting.answered = true;
    core_.Answered(waiting.path, judgement);
    Respond(waiting.file.native(), !judgement.deny);
  }

  // REQUIRES: mu_ held, or the descriptor known to no other thread.
  void Respond(int fd, bool allow) {
    fanotify_response response{};
    response.fd = fd;
    response.response = allow ? FAN_ALLOW : FAN_DENY;
    // A failed answer (the group going away) leaves the kernel to allow on close.
    (void)!write(execs_.native(), &response, sizeof response);
  }

  void ReleaseAll() {
    std::lock_guard lock(mu_);
    for (auto& waiting : waiting_) {
      if (!waiting->answered) {
        waiting->answered = true;
        Respond(waiting->file.native(), true);
      }
    }
    waiting_.clear();
    to_judge_.clear();
  }

  // Reads everything group holds now, handing each event record to handle; returns how
  // many there were. A read that did not fill the buffer took all there was: the next
  // wait sees whatever came since, so the read that would only say so is saved.
  template <typename Handle>
  static size_t Drain(const platform::File& group, std::array<fanotify_event_metadata, 512>& buffer,
                      const Handle& handle) {
    size_t count = 0;
    for (;;) {
      const ssize_t n = read(group.native(), buffer.data(), sizeof buffer);
      if (n <= 0) return count;
      // Walked by each record's own length, copied out: a record with information
      // appended (a newer kernel) is still stepped over whole.
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
      const auto total = static_cast<size_t>(n);
      for (size_t offset = 0; offset + sizeof(fanotify_event_metadata) <= total;) {
        fanotify_event_metadata event{};
        std::memcpy(&event, bytes + offset, sizeof event);
        if (event.event_len < sizeof event || offset + event.event_len > total) break;
        if (event.vers == FANOTIFY_METADATA_VERSION) handle(event);
        offset += event.event_len;
        ++count;
      }
      if (total + sizeof(fanotify_event_metadata) <= sizeof buffer) return count;
    }
  }

  // Waits for group or the stop (timeout in ms, -1: none); false once stopping.
  bool Wait(const platform::File& group, int timeout, bool& readable) {
    std::array<pollfd, 2> fds{pollfd{group.native(), POLLIN, 0}, pollfd{wake_.native(), POLLIN, 0}};
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return false;
    if ((fds[1].revents & POLLIN) != 0) return false;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    readable = (fds[0].revents & POLLIN) != 0;
    return true;
  }

  void ReadPrograms() {
    // Events are whole metadata records (no information records are asked for).
    std::array<fanotify_event_metadata, 512> buffer{};
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        ExpireLocked();
        for (const auto& waiting : waiting_) {
          const auto left =
              std::chrono::ceil<std::chrono::milliseconds>(waiting->deadline - Clock::now()).count();
          const int ms = static_cast<int>(std::max<int64_t>(left, 0));
          if (timeout < 0 || ms < timeout) timeout = ms;
        }
      }
      bool readable = false;
      if (!Wait(execs_, timeout, readable)) break;
      if (!readable) continue;
      (void)Drain(execs_, buffer, [this](const fanotify_event_metadata& event) {
        // Permission events the kernel could not queue are allowed by the kernel itself.
        if (event.fd < 0 || (event.mask & FAN_OPEN_EXEC_PERM) == 0) return;
        HandleExec(platform::File(event.fd, "fanotify event"), event.pid);
      });
    }
    ReleaseAll();
  }

  void ReadWrites() {
    std::array<fanotify_event_metadata, 512> buffer{};
    for (bool pause = false;;) {
      bool readable = false;
      if (pause) {
        // Only the stop ends the pause early.
        if (!Wait(wake_, kWriteBatchMs, readable)) break;
      }
      if (!Wait(writes_, -1, readable)) break;
      if (!readable) continue;
      const size_t count = Drain(writes_, buffer, [this](const fanotify_event_metadata& event) {
        if ((event.mask & FAN_Q_OVERFLOW) != 0) return core_.LostEvents();
        if (event.fd < 0) return;
        platform::File file(event.fd, "fanotify event");
        if ((event.mask & FAN_CLOSE_WRITE) == 0 || event.pid == self_) return;
        auto path = PathOf(file.native());
        if (path.has_value() && core_.Watched(*path)) core_.Written(std::move(*path));
      });
      pause = count >= kStormEvents;
    }
  }

  // REQUIRES: mu_ held. Allows every program whose deadline has passed.
  void ExpireLocked() {
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      Waiting& waiting = **it;
      if (!waiting.answered && waiting.deadline > now) {
        ++it;
        continue;
      }
      if (!waiting.answered) {
        waiting.answered = true;
        core_.Overran(waiting.path, waiting.asking_daemon.load());
        Respond(waiting.file.native(), true);
      }
      it = waiting_.erase(it);
    }
  }

  // Answered here and now unless a scan is needed: the agent's own executions (it must
  // never wait on itself), files outside the roots or excluded, files that cannot be
  // examined, and programs whose unchanged state has a verdict.
  void HandleExec(platform::File file, pid_t pid) {
    const int fd = file.native();
    if (pid == self_) return Respond(fd, true);
    auto path = PathOf(fd);
    if (!path.has_value() || !core_.Watched(*path)) return Respond(fd, true);
    auto state = file.Stat();
    if (!state.ok()) return Respond(fd, true);
    if (auto remembered = core_.Remembered(*path, *state)) {
      core_.Answered(*path, *remembered);
      Respond(fd, !remembered->deny);
      return;
    }
    auto waiting = std::make_shared<Waiting>();
    waiting->file = std::move(file);
    waiting->path = std::move(*path);
    waiting->state = *state;
    waiting->deadline = Clock::now() + core_.options().exec_deadline;
    {
      std::lock_guard lock(mu_);
      if (waiting_.size() < kMaxWaiting) {
        waiting_.push_back(waiting);
        to_judge_.push_back(waiting);
        judge_cv_.notify_one();
        return;
      }
      waiting->answered = true;
      Respond(waiting->file.native(), true);
    }
    core_.Note(model::events::kRealtimeAllowed,
               waiting->path + ": " + std::to_string(kMaxWaiting) +
                   " programs were waiting already; the program was allowed to run");
  }

  void Judge() {
    for (;;) {
      std::shared_ptr<Waiting> waiting;
      {
        std::unique_lock lock(mu_);
        judge_cv_.wait(lock, [this] { return stopping_ || !to_judge_.empty(); });
        if (stopping_) return;
        waiting = std::move(to_judge_.front());
        to_judge_.pop_front();
        if (waiting->answered) continue;  // the deadline came first
      }
      auto [ctx, cancel] = ctx_.WithDeadline(waiting->deadline);
      Answer(*waiting, core_.Judge(ctx, waiting->path, waiting->file, waiting->state,
                                   [&waiting] { waiting->asking_daemon.store(true); }));
    }
  }

  Core& core_;
  Context ctx_;  // ends when the source stops: cancels the judges' scans
  CancelScope cancel_;
  // The groups; closed last (members are destroyed in reverse). execs_ is invalid when
  // programs cannot be held.
  platform::File writes_;
  platform::File execs_;
  platform::File wake_;  // eventfd that ends the readers' waits
  pid_t self_ = 0;
  std::mutex mu_;
  std::condition_variable judge_cv_;
  std::list<std::shared_ptr<Waiting>> waiting_;    // guarded by mu_: unanswered programs
  std::deque<std::shared_ptr<Waiting>> to_judge_;  // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  std::thread exec_reader_;
  std::thread write_reader_;
  std::vector<std::thread> judges_;
};

}  // namespace

Result<std::unique_ptr<Source>> StartSource(Core& core) {
  auto source = std::make_unique<FanotifySource>(core);
  if (Error err = source->Open(); !err.ok()) return err;
  return std::unique_ptr<Source>(std::move(source));
}

}  // namespace kesto::realtime
