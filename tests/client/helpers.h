#pragma once
// Shared pieces of the management client's tests: a client for a test server's origin.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/client.h"
#include "secure/files.h"
#include "support/signing.h"

namespace kesto::client {

// A client of dir for origin, with a fresh device identifier and the given keys and token.
// Fails the calling test when the configuration is refused.
inline std::unique_ptr<Client> ClientFor(const std::string& dir, const std::string& origin, const secure::Trust& trust,
                                         std::string token = "") {
  Config config{origin, secure::Random(), std::move(token), trust};
  auto client = Client::New(dir, std::move(config));
  EXPECT_TRUE(client.ok()) << client.error().text();
  return client.ok() ? std::move(*client) : nullptr;
}

}  // namespace kesto::client
