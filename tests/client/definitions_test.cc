// The definitions store and Update against the real local server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "client/client.h"
#include "helpers.h"
#include "platform/file.h"
#include "support/loopback_server.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::ReadFile;
using testing::TempDir;

// Runs Client::Update and Client::Definitions against a local HTTP server with sets signed by test
// keys. Publish signs a set and writes it into the directory the server serves, Update fetches and
// checks it, and the tests then look at definitions.json in the state directory. Tests that need a
// stored file an update would refuse write it there directly. Refusals are mostly compared by
// their exact text, so rewording an error in the client breaks these tests.
constexpr char kRollback[] = "definition rollback or sequence reuse rejected";
constexpr char kWindow[] = "update expired or invalid timestamps";

// The expiry is counted from the creation time, not from now. MakeSet(9, -120min, 60min) was
// therefore created two hours ago and expired one hour ago, and a lifetime of 0min makes both
// times equal.
model::Definitions MakeSet(uint64_t sequence, std::chrono::minutes created_offset = 0min,
                           std::chrono::minutes lifetime = 24h) {
  model::Definitions set;
  set.sequence = sequence;
  set.created = Time::Now().Add(created_offset);
  set.expires = set.created.Add(lifetime);
  // Each rule fills one of the two pattern fields and leaves the other empty, because a rule with
  // both is refused.
  set.rules.push_back(model::Rule{"eicar", "EICAR-Test-File", secure::Hash("eicar"), ""});
  set.rules.push_back(model::Rule{"pattern", "Demo.Pattern", "", "6b6573746f2d64656d6f"});
  set.blocked_domains = {"blocked.example"};
  set.blocked_networks = {"203.0.113.0/24"};
  return set;
}

class DefinitionsTest : public ::testing::Test {
 protected:
  // The client needs the server's origin and the trusted keys, so it is made here, once the other
  // members exist.
  void SetUp() override { client_ = ClientFor(state_.path().string(), server_.origin(), keys_.trust()); }

  // Puts the set, signed with signer (the update key by default), where the server serves it.
  secure::Envelope Publish(const model::Definitions& set, const testing::Signer* signer = nullptr) {
    const secure::Envelope envelope =
        (signer != nullptr ? *signer : keys_.updates).SealRecord("definitions", set);
    auto text = json::Encode(envelope, json::Style::kIndented);
    // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(text.ok());
    // Replaces whatever was published before, so the next Update sees only this set.
    server_.dir().WriteFile("definitions.json", *text);
    return envelope;
  }

  std::string Stored() const { return ReadFile(state_.path() / "definitions.json"); }
  bool HasStored() const { return fs::exists(state_.path() / "definitions.json"); }

  secure::Envelope StoredEnvelope() const {
    secure::Envelope envelope;
    EXPECT_TRUE(json::Decode(Stored(), envelope).ok());
    return envelope;
  }

  TempDir state_;
  testing::TrustKeys keys_;
  LoopbackServer server_;
  // Declared last and so destroyed first, while the server and the state directory still exist.
  std::unique_ptr<Client> client_;
};

// The steps share one state directory and their order matters, since each is judged against the
// set the earlier ones left. Sequence 5 is stored first, 6 replaces it, and 7, 8 and 9 are refused
// for their times although their sequences are higher. Sequence 10 is then compared with 6.
TEST_F(DefinitionsTest, UpdateTable) {
  const model::Definitions first = MakeSet(5);
  // A copy keeps the timestamps of the first set, so the extra domain is the only difference. A
  // second MakeSet(5) would read the clock again and differ in its times too.
  model::Definitions other_bytes = first;
  other_bytes.blocked_domains.push_back("other.example");

  struct Step {
    std::string name;
    model::Definitions set;
    std::string want;  // empty: accepted and stored
  };
  // The offsets count from when this table is built, so they shrink slightly before Update runs.
  // Whole minutes on either side of the limit, 4 accepted and 6 refused, leave room for that.
  const Step steps[] = {
      {"first store", first, ""},
      {"same sequence, identical bytes", first, ""},
      {"same sequence, other bytes", other_bytes, kRollback},
      {"lower sequence", MakeSet(4), kRollback},
      {"created 4 minutes ahead", MakeSet(6, 4min), ""},
      {"created 6 minutes ahead", MakeSet(7, 6min), kWindow},
      {"expires_at equal to created_at", MakeSet(8, 0min, 0min), kWindow},
      {"expired already", MakeSet(9, -120min, 60min), kWindow},
      {"higher sequence", MakeSet(10), ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Empty when no file exists yet; a refused update must leave the stored text exactly as it
    // was.
    const std::string before = HasStored() ? Stored() : std::string();
    const secure::Envelope published = Publish(step.set);
    auto accepted = client_->Update(Context());
    if (!step.want.empty()) {
      ASSERT_FALSE(accepted.ok());
      EXPECT_EQ(accepted.error().text(), step.want);
      EXPECT_EQ(Stored(), before);
      continue;
    }
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    EXPECT_EQ(accepted->sequence, step.set.sequence);
    // The envelope's fields are compared, not the file's text, so the client may format the stored
    // file differently from the served one.
    EXPECT_EQ(StoredEnvelope().payload, published.payload);
    EXPECT_EQ(StoredEnvelope().signature, published.signature);
  }
}

TEST_F(DefinitionsTest, IdenticalSetIsWrittenAgain) {
  Publish(MakeSet(3));
  ASSERT_TRUE(client_->Update(Context()).ok());
  // Taken between the two updates: the first creates the file, and the second receives the same
  // published bytes.
  auto before = platform::StatNoFollow((state_.path() / "definitions.json").string());
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(client_->Update(Context()).ok());
  auto after = platform::StatNoFollow((state_.path() / "definitions.json").string());
  ASSERT_TRUE(after.ok());
  // The replacement is a new file renamed into place.
  EXPECT_NE(before->inode, after->inode);
}

// The state directory starts empty and no case succeeds, so there is no stored sequence to
// conflict with and a file appearing at any point is a failure.
TEST_F(DefinitionsTest, NothingIsStoredUnlessEveryCheckPassed) {
  model::Definitions both = MakeSet(1);
  both.rules.push_back(model::Rule{"both", "Both", secure::Hash("x"), "6b6573746f2d64656d6f"});
  model::Definitions bad_network = MakeSet(1);
  // An IPv4 prefix has at most 32 bits, so /33 is out of range.
  bad_network.blocked_networks.push_back("203.0.113.0/33");
  // Its key is not among the trusted ones, and the table below keeps a pointer to it, so it must
  // outlive the loop.
  const testing::Signer stranger;

  struct Case {
    std::string name;
    model::Definitions set;
    const testing::Signer* signer;
    std::string want;
  };
  const Case cases[] = {
      {"a rule with both sha256 and hex", both, nullptr, "rule both needs exactly one SHA256 or hex pattern"},
      {"signed with another key", MakeSet(1), &stranger, "signature verification failed"},
      {"expired", MakeSet(1, -120min, 60min), nullptr, kWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.set, c.signer);
    auto accepted = client_->Update(Context());
    ASSERT_FALSE(accepted.ok());
    EXPECT_EQ(accepted.error().text(), c.want);
    EXPECT_FALSE(HasStored());
  }
  {
    SCOPED_TRACE("a blocked network the policy refuses");
    Publish(bad_network);
    EXPECT_FALSE(client_->Update(Context()).ok());
    EXPECT_FALSE(HasStored());
  }
  {
    SCOPED_TRACE("the server has nothing");
    fs::remove(server_.dir().path() / "definitions.json");
    EXPECT_EQ(client_->Update(Context()).error().text(), "server rejected /v1/definitions: HTTP 404");
    EXPECT_FALSE(HasStored());
  }
}

TEST_F(DefinitionsTest, UnusableStoredFileBlocksUpdates) {
  // This set is acceptable by itself, so the refusals below can only come from the file already
  // stored.
  Publish(MakeSet(2));
  struct Case {
    std::string name;
    std::string stored;
    std::string want;
  };
  const testing::Signer stranger;
  // Sequence 1 is below the published 2, so the sequence rule would let the update through and the
  // signature of the stored set is what stops it.
  auto foreign = json::Encode(stranger.SealRecord("definitions", MakeSet(1)));
  ASSERT_TRUE(foreign.ok());
  const Case cases[] = {
      {"garbage", "garbage", "invalid JSON: syntax error"},
      {"signed with another key", *foreign, "signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.WriteFile("definitions.json", c.stored);
    auto accepted = client_->Update(Context());
    ASSERT_FALSE(accepted.ok());
    EXPECT_EQ(accepted.error().text(), c.want);
    // The unusable file is neither replaced nor removed: while it stays, its sequence cannot be
    // relied on to detect a rollback.
    EXPECT_EQ(Stored(), c.stored);
    model::Definitions read;
    EXPECT_EQ(client_->Definitions(true, read).text(), c.want);
  }
}

TEST_F(DefinitionsTest, StoredSetIsCheckedOnEveryRead) {
  model::Definitions read;
  const Error missing = client_->Definitions(true, read);
  EXPECT_TRUE(missing.IsNotFound()) << missing.text();

  // Stored directly: sets that an update would no longer accept.
  const auto store = [&](const model::Definitions& set) {
    // Signed with the trusted update key, so the signature passes and the timestamps alone decide
    // the result.
    auto text = json::Encode(keys_.updates.SealRecord("definitions", set), json::Style::kIndented);
    ASSERT_TRUE(text.ok());
    state_.WriteFile("definitions.json", *text);
  };
  struct Case {
    std::string name;
    model::Definitions set;
    std::string want_allowing_expired;
    std::string want_current;
  };
  // The first argument of Definitions waives only the expiry check. A creation time too far ahead,
  // or an expiry not after the creation, fails with either value.
  const Case cases[] = {
      {"current", MakeSet(7), "", ""},
      {"expired since it was stored", MakeSet(7, -120min, 60min), "", "definitions expired"},
      {"created 6 minutes ahead", MakeSet(7, 6min), "invalid definition timestamps",
       "invalid definition timestamps"},
      {"expires_at equal to created_at", MakeSet(7, 0min, 0min), "invalid definition timestamps",
       "invalid definition timestamps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.set);
    EXPECT_EQ(client_->Definitions(true, read).text(), c.want_allowing_expired);
    EXPECT_EQ(read.sequence, 7u);  // returned with its error too, for reporting
    EXPECT_EQ(read.rules.size(), 2u);
    EXPECT_EQ(client_->Definitions(false, read).text(), c.want_current);
    // The same object is reused for all cases, but each case has its own expiry, so a value left
    // from the previous one would not match.
    EXPECT_EQ(read.expires, c.set.expires);
  }
}

TEST(UpdateSummary, OneLineWithFourCountsInOrder) {
  model::Definitions set;
  set.sequence = 42;
  // The three sizes and the sequence all differ, so two swapped counts would show in the text.
  set.rules.resize(250);
  set.blocked_domains.resize(12);
  set.blocked_networks.resize(3);
  auto line = json::Encode(Summarize(set));
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"blocked_domains":12,"blocked_networks":3,"rules":250,"sequence":42})");
}

}  // namespace
}  // namespace kesto::client
