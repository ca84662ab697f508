#include "state/refusals.h"

#include <utility>

#include "base/duration.h"
#include "state/events.h"

namespace kesto::state {

RefusalDigest::RefusalDigest(Record record, std::function<Time()> clock, Limits limits)
    : record_(std::move(record)), clock_(std::move(clock)), limits_(limits) {}

Error RefusalDigest::Refused(std::string_view detail) {
  // Keyed by the detail as it will be recorded, so two details that read the same once
  // cut count as one destination.
  const std::string key = CutField(detail, kMaxEventDetail);
  std::lock_guard lock(mu_);
  Error first;
  const Time now = clock_();
  if (open_ && now >= window_start_.Add(limits_.window)) first = CloseLocked();
  if (!open_) {
    open_ = true;
    window_start_ = now;
  }
  if (auto it = repeats_.find(key); it != repeats_.end()) {
    ++it->second;
    return first;
  }
  if (repeats_.size() >= limits_.destinations) {
    ++others_;
    return first;
  }
  repeats_.emplace(key, 0);
  Error recorded = record_(model::events::kNetworkBlocked, key);
  return first.ok() ? recorded : first;
}

Error RefusalDigest::CloseEnded() {
  std::lock_guard lock(mu_);
  if (!open_ || clock_() < window_start_.Add(limits_.window)) return Error();
  return CloseLocked();
}

Error RefusalDigest::CloseAll() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

Error RefusalDigest::CloseLocked() {
  const std::string within = " more within " + FormatDuration(limits_.window) + ": ";
  Error first;
  const auto note = [&](uint64_t count, const std::string& what) {
    if (count == 0) return;
    // The count leads, so that cutting a long destination never loses it.
    Error err = record_(model::events::kNetworkRepeated,
                        CutField(std::to_string(count) + within + what, kMaxEventDetail));
    if (first.ok()) first = err;
  };
  for (const auto& [destination, count] : repeats_) note(count, destination);
  note(others_, "other destinations");
  repeats_.clear();
  others_ = 0;
  open_ = false;
  return first;
}

}  // namespace kesto::state
