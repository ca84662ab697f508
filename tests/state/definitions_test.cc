// The definitions store and its users: what the users' check refuses is neither read nor
// stored, and a store given no check accepts nothing.

#include "state/definitions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "secure/files.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::state {
namespace {

using namespace std::chrono_literals;

// Seals one definitions set and takes it through Replace, Read and CheckDefinitions under three
// different checks, expecting the same verdict from all three. Each case has its own state
// directory, so nothing stored by one case is seen by the next.
TEST(DefinitionsStoreTest, OnlyWhatTheUsersAcceptIsReadOrStored) {
  testing::TrustKeys keys;
  model::Definitions set;
  set.sequence = 2;
  // Created a minute ago and expiring 24 hours after that, the set is current throughout the test,
  // which leaves the users' check to decide the outcome.
  set.created = Time::Now().Add(-1min);
  set.expires = set.created.Add(24h);
  const secure::Envelope sealed = keys.updates.SealRecord("definitions", set);
  auto text = json::Encode(sealed, json::Style::kIndented);
  ASSERT_TRUE(text.ok());

  struct Case {
    std::string name;
    DefinitionsCheck check;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"accepted by the users", [](const model::Definitions&) { return Error(); }, ""},
      {"refused by the users", [](const model::Definitions&) { return Error::Message("unusable"); },
       "unusable"},
      {"no check given", nullptr, "no check of definitions given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir state;
    int prepared = 0;
    const DefinitionsStore store(
        state.path().string(), keys.trust().updates,
        DefinitionsUsers{c.check, [&prepared](const std::string&, std::string_view, const model::Definitions&,
                                              const std::string&) { ++prepared; }},
        [] { return Time::Now(); });

    auto replaced = store.Replace(sealed);
    EXPECT_EQ(replaced.ok() ? std::string() : replaced.error().text(), c.want);
    EXPECT_EQ(std::filesystem::exists(store.path()), c.want.empty());
    // The second callback runs once for an accepted set and not at all for a refused one.
    EXPECT_EQ(prepared, c.want.empty() ? 1 : 0);

    // Written straight to the store's path, past Replace, so that the refused cases also have a
    // file there and Read fails on the check, not on a missing file.
    ASSERT_TRUE(secure::WriteJSONText(store.path(), *text).ok());
    model::Definitions read;
    EXPECT_EQ(store.Read(false, read).text(), c.want);
    EXPECT_EQ(CheckDefinitions(sealed, keys.trust().updates, c.check, Time::Now()).error().text(), c.want);
  }
}

}  // namespace
}  // namespace kesto::state
