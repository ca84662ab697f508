#pragma once
// Reading back what the event journal wrote to its state directory: journal lines and the spool.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "model/records.h"
#include "support/temp_dir.h"

namespace kesto::state {

inline std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline model::Event Decoded(const std::string& line) {
  model::Event event;
  Error err = json::Decode(line, event);
  EXPECT_TRUE(err.ok()) << err.text() << ": " << line;
  return event;
}

// The names in the spool, in ascending order.
inline std::vector<std::string> SpoolNames(const testing::TempDir& state) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(state.path() / "pending", ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kesto::state
