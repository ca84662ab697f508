#pragma once
// A state directory for scan tests: config.json with fresh pinned keys, and signed cached
// definitions with one byte-pattern rule and one digest rule; the client opened on it.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "client/client.h"
#include "model/records.h"
#include "scan/definitions.h"
#include "secure/files.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::scan {

inline constexpr const char* kPatternName = "Test.Pattern";
inline constexpr const char* kPatternText = "KESTO-TEST-PATTERN";
inline constexpr const char* kDigestName = "Test.Digest";
inline constexpr const char* kDigestContent = "a file known by its digest";
inline constexpr uint64_t kSequence = 7;

class StateDir {
 public:
  // expires_in: how long the definitions stay valid (negative: already expired).
  explicit StateDir(const testing::TempDir& dir, std::chrono::hours expires_in = std::chrono::hours(24))
      : path_(dir.Join("state")) {
    client::Config config{"https://updates.kesto.invalid", secure::Random().value(), "", keys_.trust()};
    EXPECT_TRUE(secure::WriteJSON(path_ + "/config.json", config).ok());
    model::Definitions definitions;
    definitions.sequence = kSequence;
    const Time now = Time::Now();
    definitions.created = now.Add(std::chrono::hours(-48));
    definitions.expires = now.Add(expires_in);
    definitions.rules = {
        model::Rule{"r-pattern", kPatternName, "", HexLower(kPatternText)},
        model::Rule{"r-digest", kDigestName, secure::Hash(kDigestContent), ""},
    };
    EXPECT_TRUE(
        secure::WriteJSON(path_ + "/definitions.json", keys_.updates.SealRecord("definitions", definitions))
            .ok());
    auto opened = client::Client::Open(path_, scan::WithDefinitionUsers());
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    if (opened.ok()) client_ = std::move(*opened);
  }

  const std::string& path() const { return path_; }
  client::Client& client() { return *client_; }

  // The events journalled so far, decoded.
  std::vector<model::Event> Journal() const {
    std::vector<model::Event> events;
    std::ifstream in(path_ + "/events.ndjson");
    for (std::string line; std::getline(in, line);) {
      model::Event event;
      EXPECT_TRUE(json::Decode(line, event).ok()) << line;
      events.push_back(event);
    }
    return events;
  }

 private:
  testing::TrustKeys keys_;
  std::string path_;
  std::unique_ptr<client::Client> client_;
};

}  // namespace kesto::scan
