#pragma once
// The content of an open file as the opens under test hand it back, up to 4 KiB.

#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"

namespace kesto::secure {

inline std::string ReadAll(platform::File& file) {
  std::string content(4096, '\0');
  auto n = file.ReadFull(content.data(), content.size());
  EXPECT_TRUE(n.ok()) << n.error().text();
  content.resize(n.ok() ? *n : 0);
  return content;
}

}  // namespace kesto::secure
