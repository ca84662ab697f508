#pragma once
// A cancellation context: a cancel signal and an optional deadline, shared by every copy.
// Child contexts end with their parent. Long operations take a Context and stop promptly
// when it ends: they wait on it, poll Done(), or register an OnDone callback (to close a
// socket, kill a child process).
//
// Thread-safe: every member may be called from any thread on copies of one context.
//
// Deadlines are kept by one timer thread for the whole process (started on first use),
// not by a thread per context; a child whose deadline is its parent's needs none of its
// own, since it ends with the parent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kesto {

class CancelScope;
class DoneSubscription;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // The background context: never cancelled, no deadline.
  Context();

  // The errors of an ended context, recognisable with Error::Is.
  static const Error& Canceled();          // "context canceled"
  static const Error& DeadlineExceeded();  // "context deadline exceeded"

  // Children: they end when the returned scope is called or destroyed, when the
  // deadline passes, or when this context ends (with this context's error).
  std::pair<Context, CancelScope> WithCancel() const;
  std::pair<Context, CancelScope> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelScope> WithTimeout(Clock::duration timeout) const;

  bool Done() const { return !Err().ok(); }
  // Empty while the context runs; Canceled() or DeadlineExceeded() once it ended. A
  // deadline counts from the moment it passes, but asking never runs callbacks: those
  // of a deadline run on the timer thread.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or timeout passes; true when the context ended.
  bool WaitFor(Clock::duration timeout) const;

  // Runs fn once when the context ends, on the thread that ends it: the one that cancels
  // it or its parent, or the timer thread at its deadline (at once, on this thread, when
  // it has already ended). The callbacks of one context run one after another in the
  // order they were registered. fn must not throw nor block for long (the deadlines of
  // every context in the process share one thread); it may destroy its own subscription
  // and drop the last reference to the context.
  DoneSubscription OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::pair<Context, CancelScope> MakeChild(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

// Cancels its context when called or when destroyed, so a scope that makes a child
// context never leaks it (nor leaves its deadline timer running).
class [[nodiscard]] CancelScope {
 public:
  CancelScope() = default;
  CancelScope(CancelScope&&) noexcept = default;
  CancelScope& operator=(CancelScope&& other) noexcept;
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope();

  void operator()() const;
  // Ends the context as its deadline would, with DeadlineExceeded(): for a clock that keeps
  // deadlines of its own (base/clock.h). Nothing once it has ended.
  void Expire() const;

 private:
  friend class Context;
  explicit CancelScope(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

// Unregisters an OnDone callback when destroyed or assigned over. From then on its
// callback has either finished or never started and never will: a callback that is
// running on another thread is waited for (so do not destroy a subscription while
// holding a lock its callback takes), one that has not started yet is dropped even when
// its context has already begun to end, and one running on this very thread (the callback
// destroying its own subscription) is left to finish.
class [[nodiscard]] DoneSubscription {
 public:
  DoneSubscription() = default;
  DoneSubscription(DoneSubscription&& other) noexcept;
  DoneSubscription& operator=(DoneSubscription&& other) noexcept;
  DoneSubscription(const DoneSubscription&) = delete;
  DoneSubscription& operator=(const DoneSubscription&) = delete;
  ~DoneSubscription();

 private:
  friend class Context;
  DoneSubscription(std::weak_ptr<Context::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  void Reset();
  std::weak_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

}  // namespace kesto
