#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kesto {

// Shared by every Context copy and CancelScope of one context. DoneSubscriptions, the
// links of its children and the deadline timer hold weak references only; whoever runs
// End holds a strong one until End returns (End takes its own).
struct Context::State : std::enable_shared_from_this<State> {
  // Guards err, draining, next_id, callbacks, running_id and running_thread.
  std::mutex mu;
  // Signalled (under mu) when the context ends, for WaitFor.
  std::condition_variable ended;
  // Signalled (under mu) whenever a callback finishes, for DoneSubscription::Reset.
  std::condition_variable callback_done;
  Error err;  // empty while running; set once, by the first End or by CurrentErr
  // Set by the one End that runs the callbacks; never cleared, since no callback can be
  // added once err is set.
  bool draining = false;
  // Fixed before the state is shared, so read without the lock.
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  // Callbacks that have not started, by id (which is also their order of registration).
  // End takes them out one at a time, right before running each, so a subscription that
  // is reset while an earlier callback runs still finds its own here and removes it.
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback End is running outside the lock (0: none), and the thread running it.
  uint64_t running_id = 0;
  std::thread::id running_thread;

  // Ends this context when the parent ends. Set by MakeChild before the state is shared
  // with anyone but the parent's callback (which never touches it); reset by ~State.
  DoneSubscription parent_link;

  // Ends the context with reason (the first end wins, be it an End or CurrentErr noticing
  // the deadline) and, unless another End has, runs the callbacks one by one, outside the
  // lock, on this thread. A callback that throws ends the process.
  void End(const Error& reason) noexcept {
    // A callback may drop every other reference to this state; it lives until End returns.
    const std::shared_ptr<State> self = shared_from_this();
    std::unique_lock lock(mu);
    if (err.ok()) {
      err = reason;
      ended.notify_all();
    }
    if (draining) return;
    draining = true;
    while (!callbacks.empty()) {
      auto next = callbacks.extract(callbacks.begin());
      running_id = next.key();
      running_thread = std::this_thread::get_id();
      lock.unlock();
      next.mapped()();
      // Whatever it captured goes too before its subscription may report it finished.
      next.mapped() = nullptr;
      lock.lock();
      running_id = 0;
      callback_done.notify_all();
    }
  }

  // Notices a passed deadline here and now, so answers never lag behind the timer thread.
  // It only records the error: the callbacks are left to the End that is bound to follow
  // (the timer's, or the parent's for a deadline inherited from it), since a thread that
  // merely asks may hold a lock a callback takes.
  Error CurrentErr() {
    std::lock_guard lock(mu);
    if (err.ok() && deadline && Clock::now() >= *deadline) {
      err = DeadlineExceeded();
      ended.notify_all();
    }
    return err;
  }
};

namespace {

using State = Context::State;
using Clock = Context::Clock;

// The one thread that ends contexts at their deadlines, for the whole process.
//
// Lifetime: the service is created on first use and never destroyed, and its thread is
// detached; that thread touches only the service and, through weak references, contexts
// that are still alive. So a context made or ended during static destruction, or a
// deadline still pending at exit, is safe: the process simply ends around a thread that
// is waiting. If the thread cannot be started, Schedule throws std::system_error (as
// starting a thread per deadline did) and the next Schedule tries again. A process forked
// after first use would have no timer thread (programs are started with posix_spawn).
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* const instance = new DeadlineTimer();  // never destroyed, see above
    return *instance;
  }

  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Ends state at when, unless it has ended or gone by then.
  void Schedule(Clock::time_point when, std::weak_ptr<State> state) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    if (heap_.size() >= compact_at_) Compact();
    heap_.push_back(Entry{when, std::move(state)});
    std::push_heap(heap_.begin(), heap_.end(), Later());
    // Only a new earliest deadline changes how long the thread sleeps.
    if (heap_.front().when == when) wake_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<State> state;
  };
  // Orders the heap so that its front is the earliest deadline.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.when > b.when; }
  };
  // Entries are not removed when their context is cancelled or dropped (a weak reference
  // pins only the small control block: states are not allocated with make_shared for
  // this reason); once the heap has doubled, the entries of states already gone go.
  static constexpr size_t kFirstCompaction = 1024;

  DeadlineTimer() = default;

  void Compact() {
    std::erase_if(heap_, [](const Entry& e) { return e.state.expired(); });
    std::make_heap(heap_.begin(), heap_.end(), Later());
    compact_at_ = std::max(kFirstCompaction, 2 * heap_.size());
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const Clock::time_point when = heap_.front().when;
      if (Clock::now() < when) {
        wake_.wait_until(lock, when);
        continue;
      }
      std::pop_heap(heap_.begin(), heap_.end(), Later());
      std::weak_ptr<State> due = std::move(heap_.back().state);
      heap_.pop_back();
      lock.unlock();
      // Outside the lock: the callbacks may make contexts with deadlines of their own, and
      // the last reference to the state may go here.
      if (std::shared_ptr<State> alive = due.lock()) alive->End(Context::DeadlineExceeded());
      due.reset();
      lock.lock();
    }
  }

  std::mutex mu_;                 // guards the fields below
  std::condition_variable wake_;  // signalled when an earlier deadline arrives
  std::vector<Entry> heap_;       // a min-heap by deadline (std::push_heap with Later)
  size_t compact_at_ = kFirstCompaction;
  bool started_ = false;
};

}  // namespace

const Error& Context::Canceled() {
  static const Error kCanceled = Error::Sentinel("context canceled", ErrorKind::kCancelled);
  return kCanceled;
}

const Error& Context::DeadlineExceeded() {
  static const Error kDeadline = Error::Sentinel("context deadline exceeded", ErrorKind::kTimedOut);
  return kDeadline;
}

Context::Context() = default;

Error Context::Err() const { return state_ ? state_->CurrentErr() : Error(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // The background context never ends; a caller that waits on it waits forever.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (!state_->err.ok()) return true;
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    if (Clock::now() >= wake) break;
    state_->ended.wait_until(lock, wake);
  }
  lock.unlock();
  return Done();
}

DoneSubscription Context::OnDone(std::function<void()> fn) const {
  if (!state_) return DoneSubscription();
  if (Done()) {
    fn();
    return DoneSubscription();
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->err.ok()) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneSubscription(state_, id);
    }
  }
  // Ended between the check and the lock: fn runs now, outside the lock, and was not moved.
  fn();
  return DoneSubscription();
}

std::pair<Context, CancelScope> Context::MakeChild(std::optional<Clock::time_point> deadline) const {
  // Not make_shared: the deadline timer's weak reference would keep the whole state's
  // memory, not just the control block, until the deadline.
  std::shared_ptr<State> child(new State);
  const std::optional<Clock::time_point> parent_deadline = Deadline();
  // A deadline of its own only when it is earlier than the parent's: otherwise the
  // parent's deadline ends the parent and, through the link, this child.
  const bool own_deadline = deadline && (!parent_deadline || *deadline < *parent_deadline);
  child->deadline = own_deadline ? deadline : parent_deadline;

  if (state_) {
    std::weak_ptr<State> weak_child = child;
    std::weak_ptr<State> weak_parent = state_;
    child->parent_link = OnDone([weak_child, weak_parent] {
      auto alive = weak_child.lock();
      auto parent = weak_parent.lock();
      if (alive && parent) alive->End(parent->CurrentErr());
    });
  }
  if (own_deadline) {
    bool ended = false;
    {
      std::lock_guard lock(child->mu);  // the parent may be ending it on another thread
      ended = child->draining;
    }
    if (!ended) DeadlineTimer::Instance().Schedule(*deadline, child);
  }
  return {Context(child), CancelScope(child)};
}

std::pair<Context, CancelScope> Context::WithCancel() const { return MakeChild(std::nullopt); }

std::pair<Context, CancelScope> Context::WithDeadline(Clock::time_point deadline) const {
  return MakeChild(deadline);
}

std::pair<Context, CancelScope> Context::WithTimeout(Clock::duration timeout) const {
  return MakeChild(Clock::now() + timeout);
}

CancelScope& CancelScope::operator=(CancelScope&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelScope::~CancelScope() { (*this)(); }

void CancelScope::operator()() const {
  if (state_) state_->End(Context::Canceled());
}

void CancelScope::Expire() const {
  if (state_) state_->End(Context::DeadlineExceeded());
}

DoneSubscription::DoneSubscription(DoneSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneSubscription& DoneSubscription::operator=(DoneSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneSubscription::~DoneSubscription() { Reset(); }

void DoneSubscription::Reset() {
  const uint64_t id = std::exchange(id_, 0);
  const std::shared_ptr<Context::State> state = std::exchange(state_, {}).lock();
  // A state that is gone took its callbacks with it: End holds a reference while it runs.
  if (id == 0 || !state) return;
  // Destroyed after the lock is released: what the callback captured may reach back into
  // this context.
  std::function<void()> dropped;
  std::unique_lock lock(state->mu);
  if (auto it = state->callbacks.find(id); it != state->callbacks.end()) {
    dropped = std::move(it->second);  // not started: it never will
    state->callbacks.erase(it);
  } else if (state->running_id == id && state->running_thread != std::this_thread::get_id()) {
    // Running on another thread: wait until it has finished. On this thread it is the
    // callback itself dropping its subscription, and it finishes after this returns.
    state->callback_done.wait(lock, [&] { return state->running_id != id; });
  }
  lock.unlock();
}

}  // namespace kesto
