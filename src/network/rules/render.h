#pragma once
// The policy's blocked networks as an nftables rule set, for an administrator to load with
// the nft tool on a Linux host. The system never runs nft itself.

#include <string>

#include "network/policy/policy.h"

namespace kesto::network {

// The complete rule set for nftables 1.0.9 or later: it destroys and recreates table inet
// kesto, so loading it replaces an earlier set in one go. Two interval sets (blocked4,
// blocked6) hold the prefixes as canonical text sorted byte-wise, duplicates kept; the
// input and output chains (priority -10, policy accept) drop and count traffic whose
// source or destination lies in either set. Every line ends with a line feed.
std::string RenderNFT(const Policy& policy);

}  // namespace kesto::network
