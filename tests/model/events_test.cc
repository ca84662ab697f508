/*
 * Checks the table of event kinds against LevelOf, which gives a level for a type, and then the
 * helpers that build an event from a kind and compare the two. A kind whose level differs from
 * what LevelOf returns fails the table test.
 */
#include "model/events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace kesto::model {
namespace {

TEST(EventKinds, EveryKindIsListedOnceAndEveryTypeHasOneLevel) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const EventKind& kind : kEventKinds) {
    SCOPED_TRACE(std::string(kind.type) + "/" + std::string(kind.action));
    // The pair is the key, so one type may appear with several actions; emplace returns false only
    // when both repeat.
    EXPECT_TRUE(seen.emplace(kind.type, kind.action).second) << "listed twice";
    EXPECT_EQ(kind.level, LevelOf(kind.type)) << "another kind of this type has another level";
    EXPECT_LE(kind.type.size(), 64u);
    EXPECT_LE(kind.action.size(), 64u);
  }
}

TEST(EventKinds, LevelsByTypeAreExact) {
  // Matching is exact and case-sensitive: "detection" gives error but "Detection" gives info, as
  // do empty and unknown types.
  const struct {
    std::string_view type;
    std::string_view level;
  } cases[] = {
      {"detection", "error"},    {"tamper", "error"}, {"network_block", "warning"},
      {"Detection", "info"},     {"agent", "info"},   {"telemetry", "info"},
      {"scan_finished", "info"}, {"", "info"},        {"something_else", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(LevelOf(c.type), c.level);
  }
}

TEST(EventKinds, EventOfSetsTypeActionAndDetailOnly) {
  const Event event = EventOf(events::kNetworkBlocked, "a.example: blocked domain or IP");
  EXPECT_EQ(event.type, "network_block");
  EXPECT_EQ(event.action, "blocked");
  EXPECT_EQ(event.detail, "a.example: blocked domain or IP");
  // The level stays empty although LevelOf gives "warning" for this type.
  EXPECT_TRUE(event.level.empty());
  EXPECT_TRUE(event.time.IsZero());
  EXPECT_TRUE(Is(event, events::kNetworkBlocked));
  EXPECT_FALSE(Is(event, events::kNetworkRepeated));
}

}  // namespace
}  // namespace kesto::model
