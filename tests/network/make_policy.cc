/*
 * Compiles plain lists into a shared policy through Policy::New and reports a compile error as a
 * gtest failure.
 */
#include "network/make_policy.h"

#include <gtest/gtest.h>

#include <utility>

#include "model/records.h"

namespace kesto::network::testing {

std::shared_ptr<const Policy> MakePolicy(std::vector<std::string> domains,
                                         std::vector<std::string> networks) {
  model::Definitions definitions;
  definitions.blocked_domains = std::move(domains);
  definitions.blocked_networks = std::move(networks);
  Result<Policy> policy = Policy::New(definitions);
  EXPECT_TRUE(policy.ok()) << policy.error().text();
  // EXPECT_TRUE does not leave the function, so a default policy is returned and callers never get
  // a null pointer.
  if (!policy.ok()) return std::make_shared<const Policy>();
  return std::make_shared<const Policy>(std::move(policy).value());
}

}  // namespace kesto::network::testing
