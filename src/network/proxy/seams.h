#pragma once
// The filtering proxy's test seams: what tests and benchmarks need because their upstreams
// are on loopback, and the product never sets. Kept apart from ProxyOptions, which holds
// only what the product may choose, so that switching a security rule off takes a
// deliberate include and a constructor of its own.

namespace kesto::network {

struct ProxySeams {
  // Lets the proxy reach destinations that are not globally reachable
  // (IsPrivateDestination): loopback, private and the rest. Blocked networks stay blocked.
  bool allow_private = false;
};

}  // namespace kesto::network
