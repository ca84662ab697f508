#pragma once
// Shared pieces of the management client's tests: a client for a test server's origin.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client_for.h"
#include "secure/files.h"
#include "support/loopback_server.h"
#include "support/signing.h"

namespace kesto::client {

// A release manifest for this build: version "0.1.1" and one artifact for this platform
// describing bytes, valid from created for lifetime.
model::Release ReleaseFor(uint64_t sequence, std::string_view bytes, Time created,
                          std::chrono::nanoseconds lifetime = std::chrono::hours(24));

// Publishes release on server: release.json signed by signer and, when bytes is given, the
// artifact file under its digest. Returns the envelope as served.
secure::Envelope PublishRelease(const testing::LoopbackServer& server, const testing::Signer& signer,
                                const model::Release& release,
                                std::optional<std::string_view> bytes = std::nullopt);

// Publishes a definitions set of one digest rule on server, signed by signer, valid for a
// day from now.
void PublishDefinitions(const testing::LoopbackServer& server, const testing::Signer& signer,
                        uint64_t sequence = 1);

}  // namespace kesto::client
