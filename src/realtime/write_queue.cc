/*
 * Holds written files back until they can be scanned. Settler remembers the last change of each
 * path and releases it after a quiet time; WriteQueue passes paths between threads in arrival
 * order, each waiting at most once. Settler has no lock, so its caller must keep it to one thread.
 */
#include "realtime/internal/write_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kesto::realtime {

WriteQueue::Pushed WriteQueue::Push(std::string path) {
  Pushed pushed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return pushed;
    if (waiting_.contains(path)) {
      pushed.merged = true;
      return pushed;
    }
    if (order_.size() >= capacity_) {
      // Erased before the move, which would leave front() without its path.
      waiting_.erase(order_.front());
      pushed.dropped = std::move(order_.front());
      order_.pop_front();
    }
    waiting_.insert(path);
    order_.push_back(std::move(path));
  }
  ready_.notify_one();
  return pushed;
}

std::optional<std::string> WriteQueue::Take() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [this] { return closed_ || !order_.empty(); });
  // Closing wins over waiting paths: those still queued are not handed out.
  if (closed_) return std::nullopt;
  std::string path = std::move(order_.front());
  order_.pop_front();
  // Once taken, a path may be queued again, so a write during its scan is not merged away.
  waiting_.erase(path);
  return path;
}

void WriteQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

size_t WriteQueue::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void Settler::Changed(const std::string& path, Clock::time_point now) { last_[path] = now; }

std::deque<std::string> Settler::Settled(Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, std::string>> due;
  for (auto it = last_.begin(); it != last_.end();) {
    // With settle_ at 2000 ms, a file changed at 0 and 1500 ms is released at 3500. The >= agrees
    // with NextDue, so a caller waking exactly then gets the path.
    if (now - it->second >= settle_) {
      due.emplace_back(it->second, it->first);
      it = last_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end());
  std::deque<std::string> paths;
  for (auto& [when, path] : due) paths.push_back(std::move(path));
  return paths;
}

std::optional<Settler::Clock::time_point> Settler::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [path, when] : last_) {
    if (!next || when + settle_ < *next) next = when + settle_;
  }
  return next;
}

}  // namespace kesto::realtime
