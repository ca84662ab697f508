#pragma once
// The filtering proxy's test seams: what tests and benchmarks need because their upstreams
// are on loopback, and the product never sets. Kept apart from ProxyOptions, which holds
// only what the product may choose, so that switching a security rule off takes a
// deliberate include and a constructor of its own.

#include "base/clock.h"

namespace kesto::network {

struct ProxySeams {
  // Lets the proxy reach destinations that are not globally reachable
  // (IsPrivateDestination): loopback, private and the rest. Blocked networks stay blocked.
  bool allow_private = false;
  // What every limit of the proxy and of Serve is measured on: the connections' deadlines
  // (header, idle, connect, response header, tunnel, linger), the body rate floor, the
  // idleness that reclaiming looks at, the lookups' time limit and the shutdown grace; so
  // that a test moves them on instead of waiting. The deadlines are checked by a sweep that
  // runs on real time every few milliseconds, whatever the clock. nullptr: SystemClock().
  // REQUIRES: outlives the proxy and its serving.
  const Clock* clock = nullptr;
};

}  // namespace kesto::network
