// POSIX signals through a self-pipe: the handler only writes one byte to the pipe of every
// live subscription; a watcher thread per subscription reads it and cancels the context.

#include "cli/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

namespace kesto::cli {
namespace {

// The signal handler can only reach process-wide state, so the subscriptions' pipes are
// published here. Each slot holds a pipe's write end plus one (0: free).
constexpr int kSlots = 16;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
std::atomic<int> g_slots[kSlots];
// Handlers running right now; a subscription waits for zero before it closes its pipe.
std::atomic<int> g_in_handler{0};

// Guards installing and restoring the handlers (never taken by the handler itself).
std::mutex g_mu;
int g_live = 0;
struct sigaction g_old_int;
struct sigaction g_old_term;

extern "C" void OnStopSignal(int) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  for (auto& slot : g_slots) {
    if (const int fd = slot.load(); fd != 0) {
      const char byte = 1;
      // A full pipe already holds a pending request; losing this byte changes nothing.
      [[maybe_unused]] const ssize_t n = ::write(fd - 1, &byte, 1);
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

Error InstallHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // other threads' blocking calls carry on undisturbed
  if (::sigaction(SIGINT, &action, &g_old_int) != 0) return Error::System(errno, "sigaction", "SIGINT");
  if (::sigaction(SIGTERM, &action, &g_old_term) != 0) {
    const int code = errno;
    ::sigaction(SIGINT, &g_old_int, nullptr);
    return Error::System(code, "sigaction", "SIGTERM");
  }
  return Error();
}

void RestoreHandlers() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
}

class PosixSubscription final : public SignalSubscription {
 public:
  PosixSubscription(Context ctx, CancelScope cancel, int read_fd, int write_fd)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), read_fd_(read_fd), write_fd_(write_fd) {}

  ~PosixSubscription() override {
    if (slot_ >= 0) {
      std::lock_guard lock(g_mu);
      g_slots[slot_].store(0);
      if (--g_live == 0) RestoreHandlers();
    }
    // A handler that saw this pipe's slot before it was freed may still be writing.
    while (g_in_handler.load() != 0) std::this_thread::yield();
    ::close(write_fd_);  // the watcher reads the end of the pipe and leaves
    if (watcher_.joinable()) watcher_.join();
    ::close(read_fd_);
    cancel_();
  }

  const Context& context() const override { return ctx_; }

  Error Start() {
    try {
      watcher_ = std::thread([this] { Watch(); });
    } catch (const std::system_error& e) {
      return Error::System(e.code().value(), "start signal watcher", "");
    }
    std::lock_guard lock(g_mu);
    for (int i = 0; i < kSlots; ++i) {
      if (g_slots[i].load() == 0) {
        slot_ = i;
        break;
      }
    }
    if (slot_ < 0) return Error::Message("too many signal subscriptions");
    if (g_live == 0) {
      if (Error err = InstallHandlers(); !err.ok()) {
        slot_ = -1;
        return err;
      }
    }
    ++g_live;
    g_slots[slot_].store(write_fd_ + 1);
    return Error();
  }

 private:
  void Watch() {
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n > 0) {
        cancel_();
      } else if (n == 0 || errno != EINTR) {
        return;  // the write end closed: the subscription ends
      }
    }
  }

  Context ctx_;
  CancelScope cancel_;
  int read_fd_;
  int write_fd_;
  int slot_ = -1;
  std::thread watcher_;
};

}  // namespace

Result<std::unique_ptr<SignalSubscription>> SignalSubscription::Subscribe(const Context& parent) {
  int fds[2];
  if (::pipe(fds) != 0) return Error::System(errno, "pipe", "");
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The handler must never block on a full pipe.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  auto [ctx, cancel] = parent.WithCancel();
  auto sub = std::make_unique<PosixSubscription>(std::move(ctx), std::move(cancel), fds[0], fds[1]);
  if (Error err = sub->Start(); !err.ok()) return err;
  return std::unique_ptr<SignalSubscription>(std::move(sub));
}

}  // namespace kesto::cli
