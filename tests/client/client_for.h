#pragma once
// A management client for the tests, on every platform.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "client/client.h"
#include "scan/definitions.h"
#include "secure/files.h"

namespace kesto::client {

// A client of dir for origin, with a fresh device identifier and the given keys and token,
// reading and storing definitions as the scan and the network policy require them.
// Fails the calling test when the configuration is refused.
inline std::unique_ptr<Client> ClientFor(const std::string& dir, const std::string& origin,
                                         const secure::Trust& trust, std::string token = "",
                                         ClientOptions options = {}) {
  Config config{origin, secure::Random().value(), std::move(token), trust};
  auto client = Client::New(dir, std::move(config), scan::WithDefinitionUsers(std::move(options)));
  EXPECT_TRUE(client.ok()) << client.error().text();
  return client.ok() ? std::move(*client) : nullptr;
}

}  // namespace kesto::client
