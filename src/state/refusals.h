#pragma once
// The proxy's refusals as events: a bounded stream however many requests are refused.
//
// Any local program can make the proxy refuse a request thousands of times a second. One
// event per refusal would fill the upload spool and rotate the journal within a minute,
// taking every other event (a detection among them) out of both. So within one window
// (a minute by default) only the first refusal of each of the first few destinations is
// recorded as it happens ("network_block"/"blocked", detail "<host>: <reason>"); the
// repeats of each, and every refusal of a destination beyond those, are counted and
// recorded once the window has ended, as "network_block"/"repeated" with the detail
// "<n> more within <window>: <host>: <reason>" or "<n> more within <window>: other
// destinations". Every refusal is thus counted in some event, and a window costs at most
// twice the destinations plus one events.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "model/events.h"

namespace kesto::state {

class RefusalDigest {
 public:
  // Records one event of this kind (model::events::kNetworkBlocked or kNetworkRepeated)
  // with this detail.
  using Record = std::function<Error(const model::EventKind& kind, const std::string& detail)>;

  struct Limits {
    std::chrono::nanoseconds window = std::chrono::minutes(1);
    size_t destinations = 16;  // recorded one by one per window
  };

  RefusalDigest(Record record, std::function<Time()> clock, Limits limits);
  RefusalDigest(Record record, std::function<Time()> clock)
      : RefusalDigest(std::move(record), std::move(clock), {}) {}

  // One refusal with detail "<host>: <reason>". Records the counts of a window that has
  // ended first, then this refusal if it is the first of its destination in the window.
  // Returns the first error of what it recorded. Thread-safe.
  Error Refused(std::string_view detail);

  // Records the counts of a window that has ended by now; for a periodic caller (the
  // agent's heartbeat), so that the counts of a flood that stopped are not held back.
  Error CloseEnded();

  // Records every count held, whether its window has ended or not (the end of a run).
  Error CloseAll();

 private:
  Error CloseLocked();

  const Record record_;
  const std::function<Time()> clock_;
  const Limits limits_;
  std::mutex mu_;      // guards everything below; record_ is called under it, so a count is
                       // recorded once and window bookkeeping never interleaves
  bool open_ = false;  // a window is running
  Time window_start_;  // when it began
  std::map<std::string, uint64_t, std::less<>> repeats_;  // recorded destinations: refusals since
  uint64_t others_ = 0;  // refusals of destinations beyond limits_.destinations
};

}  // namespace kesto::state
