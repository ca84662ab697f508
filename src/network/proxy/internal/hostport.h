#pragma once
// The network subsystem's names for the host:port helpers of base/hostport.h.

#include "base/hostport.h"

namespace kesto::network {

using kesto::HostPort;
using kesto::JoinHostPort;
using kesto::SplitHostPort;

}  // namespace kesto::network
