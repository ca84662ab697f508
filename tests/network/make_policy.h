#pragma once
// Block policies built from plain lists, for the network tests on every platform.

#include <memory>
#include <string>
#include <vector>

#include "network/policy/policy.h"

namespace kesto::network::testing {

// A policy built from lists, failing the calling test when they do not compile.
std::shared_ptr<const Policy> MakePolicy(std::vector<std::string> domains = {},
                                         std::vector<std::string> networks = {});

}  // namespace kesto::network::testing
