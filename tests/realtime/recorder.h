#pragma once
// What a watcher handed to its sinks, for the tests to wait on: detections as events,
// notes as "kind/action: detail". Every wait ends on the awaited event itself; the guard
// is only against a hang.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/realtime.h"

namespace kesto::realtime::testing {

// The bytes of the one pattern rule the tests' engines detect.
inline constexpr std::string_view kPattern = "kesto-on-access-test-pattern";

class Recorder {
 public:
  static constexpr auto kGuard = std::chrono::seconds(30);

  Sinks MakeSinks() {
    Sinks sinks;
    sinks.detection = [this](const model::Event& event) {
      std::lock_guard lock(mu_);
      detections_.push_back(event);
      cv_.notify_all();
    };
    sinks.note = [this](const model::EventKind& kind, std::string_view detail) {
      std::lock_guard lock(mu_);
      notes_.push_back(std::string(kind.type) + "/" + std::string(kind.action) + ": " + std::string(detail));
      cv_.notify_all();
    };
    return sinks;
  }

  // A detection of path, with action unless that is empty.
  bool WaitForDetection(const std::string& path, const std::string& action = "") {
    return WaitUntil([&] {
      for (const auto& e : detections_) {
        if (e.path == path && (action.empty() || e.action == action)) return true;
      }
      return false;
    });
  }
  // At least count detections of path.
  bool WaitForDetections(const std::string& path, size_t count) {
    return WaitUntil([&] { return DetectionsLocked(path) >= count; });
  }
  bool WaitForNote(const std::string& part) {
    return WaitUntil([&] {
      for (const auto& note : notes_) {
        if (note.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  size_t Detections(const std::string& path) {
    std::lock_guard lock(mu_);
    return DetectionsLocked(path);
  }
  std::vector<model::Event> detections() {
    std::lock_guard lock(mu_);
    return detections_;
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // The paths of the detections so far, for failure messages.
  std::string Paths() {
    std::string text;
    for (const auto& event : detections()) text += " detected: " + event.path;
    return text;
  }

 private:
  size_t DetectionsLocked(const std::string& path) const {  // with mu_ held
    size_t n = 0;
    for (const auto& e : detections_) n += e.path == path ? 1u : 0u;
    return n;
  }
  bool WaitUntil(const std::function<bool()>& seen) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, seen);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::Event> detections_;  // guarded by mu_
  std::vector<std::string> notes_;        // guarded by mu_
};

}  // namespace kesto::realtime::testing
