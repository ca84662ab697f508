#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kesto {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // empty while running
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // Callback ids being run right now, so that unsubscribing can wait for them.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;

  DoneSubscription parent_link;  // ends this context when the parent ends
  std::thread timer;             // ends this context at its deadline
  bool stopping = false;

  ~State() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (timer.joinable()) {
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();
      } else {
        timer.join();
      }
    }
  }

  // Ends the context with err (first end wins) and runs the callbacks outside the lock.
  void End(const Error& reason) {
    std::vector<std::pair<uint64_t, std::function<void()>>> to_run;
    {
      std::lock_guard lock(mu);
      if (!err.ok()) return;
      err = reason;
      to_run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : to_run) {
      {
        std::lock_guard lock(mu);
        running_id = id;
        running_thread = std::this_thread::get_id();
      }
      fn();
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      callback_done.notify_all();
    }
  }

  // Lazily notices a passed deadline, so answers never lag behind the timer thread.
  Error CurrentErr() {
    std::unique_lock lock(mu);
    if (err.ok() && deadline && Clock::now() >= *deadline) {
      lock.unlock();
      End(DeadlineExceeded());
      lock.lock();
    }
    return err;
  }
};

const Error& Context::Canceled() {
  static const Error kCanceled = Error::Sentinel("context canceled");
  return kCanceled;
}

const Error& Context::DeadlineExceeded() {
  static const Error kDeadline = Error::Sentinel("context deadline exceeded");
  return kDeadline;
}

Context::Context() = default;

Error Context::Err() const { return state_ ? state_->CurrentErr() : Error(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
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
    state_->cv.wait_until(lock, wake);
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
  uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err.ok()) {
      id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return DoneSubscription();
  }
  return DoneSubscription(state_, id);
}

std::pair<Context, CancelScope> Context::MakeChild(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  auto parent_deadline = Deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  child->deadline = deadline;

  if (state_) {
    std::weak_ptr<State> weak_child = child;
    std::weak_ptr<State> weak_parent = state_;
    child->parent_link = OnDone([weak_child, weak_parent] {
      auto alive = weak_child.lock();
      auto parent = weak_parent.lock();
      if (alive && parent) alive->End(parent->CurrentErr());
    });
  }
  if (deadline && child->err.ok()) {
    State* raw = child.get();
    child->timer = std::thread([raw] {
      std::unique_lock lock(raw->mu);
      while (!raw->stopping && raw->err.ok() && Clock::now() < *raw->deadline) {
        raw->cv.wait_until(lock, *raw->deadline);
      }
      if (raw->stopping || !raw->err.ok()) return;
      lock.unlock();
      raw->End(DeadlineExceeded());
    });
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
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mu);
    auto& cbs = state->callbacks;
    cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [this](const auto& cb) { return cb.first == id_; }),
              cbs.end());
    // If the callback is running on another thread right now, wait for it to finish.
    state->callback_done.wait(lock, [&] {
      return state->running_id != id_ || state->running_thread == std::this_thread::get_id();
    });
  }
  id_ = 0;
  state_.reset();
}

}  // namespace kesto
