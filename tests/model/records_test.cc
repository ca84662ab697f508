#include "model/records.h"

#include <gtest/gtest.h>

namespace kesto::model {
namespace {

TEST(Records, SmokeDecodeDefinitions) {
  Definitions d;
  Error err = json::Decode(R"({"sequence":18446744073709551615,"created_at":"2030-01-01T03:00:00+03:00","rules":[{"id":"a","name":"n","hex":"00"}],"blocked_domains":null})", d);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(d.sequence, 18446744073709551615u);
  EXPECT_EQ(d.created, *ParseRFC3339("2030-01-01T00:00:00Z"));
  auto text = json::Encode(d, json::Style::kIndented);
  ASSERT_TRUE(text.ok());
  std::cout << *text << "\n";
}

}  // namespace
}  // namespace kesto::model
