/*
 * Pins the JSON form of the model records: key names, key order, which empty fields vanish, and
 * how times and special characters are written. Events and maintenance records are only encoded, a
 * release is only decoded, and definitions go both ways. Most encoded text is compared whole, so
 * reordering a record's fields breaks these tests.
 */
#include "model/records.h"

#include <gtest/gtest.h>

namespace kesto::model {
namespace {

TEST(Event, EmptyOptionalFieldsAreLeftOutButTypeAlwaysStays) {
  Event e;
  e.program = "kesto";
  e.message = " ";
  e.level = "info";
  e.time = *ParseRFC3339("2025-05-01T08:30:00Z");
  EXPECT_EQ(*json::Encode(e),
            R"({"program":"kesto","message":" ","level":"info","time":"2025-05-01T08:30:00Z","type":""})");

  e.device_id = "d";
  e.type = "detection";
  // The trailing zero of the fraction is dropped and a zero offset becomes Z, so .120+00:00 is
  // written as .12Z.
  e.time = *ParseRFC3339("2025-05-01T08:30:00.120+00:00");
  e.path = "C:\\x<y>.exe";
  e.detail = "a&b";
  EXPECT_EQ(*json::Encode(e),
            R"({"program":"kesto","message":" ","level":"info","time":"2025-05-01T08:30:00.12Z",)"
            R"("device_id":"d","type":"detection","path":"C:\\x\u003cy\u003e.exe","detail":"a\u0026b"})");
}

TEST(Definitions, RoundTripKeepsKeyOrderAndOmitsEmptyBlockLists) {
  // The +02:00 offset must come back unchanged, so times are not converted to UTC. Each rule lacks
  // either hex or sha256, and the missing one must not reappear as an empty key.
  const std::string doc =
      R"({"sequence":7,"created_at":"2025-05-01T00:00:00Z","expires_at":"2025-06-01T00:00:00+02:00",)"
      R"("rules":[{"id":"r1","name":"Test.Digest","sha256":"ab"},{"id":"r2","name":"Test.Pattern","hex":"4142"}]})";
  Definitions d;
  ASSERT_TRUE(json::Decode(doc, d).ok());
  EXPECT_EQ(*json::Encode(d), doc);
  d.blocked_networks = {"203.0.113.0/24"};
  EXPECT_NE(json::Encode(d)->find(R"("blocked_networks":["203.0.113.0/24"])"), std::string::npos);
}

TEST(Release, ArtifactsDecodeInOrder) {
  Release r;
  ASSERT_TRUE(json::Decode(R"({"sequence":2,"version":"0.1.1","artifacts":[)"
                           R"({"os":"linux","arch":"amd64","sha256":"aa","size":10},)"
                           R"({"os":"windows","arch":"amd64","sha256":"bb","size":20}]})",
                           r)
                  .ok());
  ASSERT_EQ(r.artifacts.size(), 2u);
  EXPECT_EQ(r.artifacts[1].os, "windows");
  EXPECT_EQ(r.artifacts[1].size, 20);
}

TEST(Maintenance, KeysAsWritten) {
  // The values are positional: swapping two string members would still compile but put them under
  // the wrong keys.
  Maintenance m{"p1", "dev", "stop", *ParseRFC3339("2025-05-01T08:00:00Z"),
                *ParseRFC3339("2025-05-01T09:00:00Z")};
  EXPECT_EQ(*json::Encode(m),
            R"({"id":"p1","device_id":"dev","action":"stop","issued_at":"2025-05-01T08:00:00Z",)"
            R"("expires_at":"2025-05-01T09:00:00Z"})");
}

}  // namespace
}  // namespace kesto::model
