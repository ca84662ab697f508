#pragma once
// The real kesto, run as a child process against a state directory of the test's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/client.h"
#include "secure/files.h"
#include "support/child.h"
#include "support/signing.h"
#include "support/temp_dir.h"

#ifndef KESTO_BINARY
#error "KESTO_BINARY must name the kesto executable"
#endif

namespace kesto::commands {

class KestoCommand : public ::testing::Test {
 protected:
  // A state directory with a configuration for origin.
  void Configure(const std::string& origin) {
    config_ = client::Config{origin, secure::Random().value(), "", keys_.trust()};
    auto text = json::Encode(config_, json::Style::kIndented);
    ASSERT_TRUE(text.ok());
    state_.WriteFile("config.json", *text + "\n");
  }

  // kesto with args and --data naming the state directory.
  testing::Finished Kesto(std::vector<std::string> args) {
    args.insert(args.begin(), KESTO_BINARY);
    args.push_back("--data");
    args.push_back(state_.path().string());
    return testing::RunProgram(args, scratch_.path().string(), scratch_);
  }

  std::string Data() const { return state_.path().string(); }

  testing::TempDir state_;
  testing::TempDir scratch_;
  testing::TrustKeys keys_;
  client::Config config_;
};

}  // namespace kesto::commands
