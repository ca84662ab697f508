#pragma once
// Name resolution with the system's resolver under a cancellation context.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "network/policy/addr.h"

namespace kesto::network {

// The addresses of host, both families, in the resolver's order (getaddrinfo with
// AF_UNSPEC; duplicates removed, order kept). The system call cannot be interrupted, so it
// runs on a thread of its own: when ctx ends first, LookupHost returns ctx's error at once
// and the thread finishes in the background, dropping its answer.
Result<std::vector<Addr>> LookupHost(const Context& ctx, const std::string& host);

}  // namespace kesto::network
