// The stored definitions for a scan: the decoded rules taken from the cache only for the
// exact signed file they were decoded from, rebuilt whenever the entry is absent, damaged
// or foreign, and the same answers either way.

#include "scan/definitions_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "client/client.h"
#include "client/helpers.h"
#include "engine/engine.h"
#include "engine/internal/seams.h"
#include "scan/definitions.h"
#include "secure/files.h"
#include "support/loopback_server.h"
#include "support/settable_clock.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

// Contents of the files scanned, and what each set reports for them.
constexpr char kDigestFile[] = "a file listed by its digest";
constexpr char kPatternFile[] = "some bytes, then kesto-demo, then more";
constexpr char kCleanFile[] = "nothing of interest";

model::Definitions SetA() {
  model::Definitions set;
  set.sequence = 3;
  set.created = Time::Now().Add(-1min);
  set.expires = set.created.Add(24h);
  set.rules.push_back(model::Rule{"digest", "Digest.Rule", secure::Hash(kDigestFile), ""});
  set.rules.push_back(model::Rule{"pattern", "Demo.Pattern", "", HexLower(std::string_view("kesto-demo"))});
  set.blocked_domains = {"blocked.example"};
  return set;
}

// Another set: the pattern is gone, the digest reports under another name.
model::Definitions SetB() {
  model::Definitions set = SetA();
  set.sequence = 4;
  set.rules = {model::Rule{"digest-b", "Digest.Renamed", secure::Hash(kDigestFile), ""}};
  return set;
}

class DefinitionsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = client::ClientFor(state_.path().string(), server_.origin(), keys_.trust(), "",
                                client::ClientOptions{clock_.AsFunction(), nullptr, {}});
    for (const char* content : {kDigestFile, kPatternFile, kCleanFile}) {
      files_.push_back(scanned_.WriteFile(std::to_string(files_.size()), content));
    }
  }

  // Stores set as definitions.json, signed with the update key, as an update leaves it.
  void Store(const model::Definitions& set) {
    auto text = json::Encode(keys_.updates.SealRecord("definitions", set), json::Style::kIndented);
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(secure::WriteJSONText(state_.Join("definitions.json"), *text).ok());
  }

  std::string EntryDir() const { return state_.Join(std::string(kDefinitionsCacheDir)); }
  // The entry named after the stored file's bytes.
  std::string EntryPath() const {
    return DefinitionsCache(EntryDir()).PathFor(secure::Hash(ReadFile(state_.path() / "definitions.json")));
  }

  // "name/id" for each scanned file, in order ("" for clean).
  static std::vector<std::string> Findings(const engine::Engine& engine,
                                           const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const std::string& file : files) {
      auto finding = engine.ScanContext(Context(), file);
      EXPECT_TRUE(finding.ok()) << finding.error().text();
      out.push_back(finding.ok() && !finding->name.empty() ? finding->name + "/" + finding->rule_id : "");
    }
    return out;
  }

  // Loads the stored set for a scan, expecting success, and returns where the rules came
  // from together with the findings.
  struct Loaded {
    bool from_cache = false;
    engine::MatcherOrigin patterns = engine::MatcherOrigin::kNone;
    uint64_t sequence = 0;
    std::vector<std::string> findings;
    std::string image_digest;  // the engine's rule_image_digest(), with its image's own SHA-256
    std::string image_sha256;
  };
  Loaded Load() {
    auto loaded = DefinitionsForScan(client_->definitions_store(), true);
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    if (!loaded.ok()) return {};
    EXPECT_TRUE(loaded->record.rules.empty());
    return Loaded{loaded->from_cache,
                  engine::OriginOf(*loaded->engine),
                  loaded->record.sequence,
                  Findings(*loaded->engine, files_),
                  loaded->engine->rule_image_digest(),
                  secure::Hash(loaded->engine->rule_image())};
  }

  // The findings of an engine built directly from set, with no cache at all.
  std::vector<std::string> Direct(const model::Definitions& set) const {
    auto engine = engine::New(set);
    EXPECT_TRUE(engine.ok());
    return engine.ok() ? Findings(**engine, files_) : std::vector<std::string>{};
  }

  TempDir state_;
  TempDir scanned_;
  std::vector<std::string> files_;
  testing::TrustKeys keys_;
  testing::LoopbackServer server_;
  testing::SettableClock clock_;
  std::unique_ptr<client::Client> client_;
};

TEST_F(DefinitionsCacheTest, SecondLoadDecodesAndCompilesNothingAndAnswersTheSame) {
  Store(SetA());
  const std::vector<std::string> want = {"Digest.Rule/digest", "Demo.Pattern/pattern", ""};
  ASSERT_EQ(Direct(SetA()), want);

  const Loaded cold = Load();
  EXPECT_FALSE(cold.from_cache);
  EXPECT_EQ(cold.patterns, engine::MatcherOrigin::kCompiled);
  EXPECT_EQ(cold.findings, want);
  EXPECT_TRUE(fs::exists(EntryPath()));

  const Loaded warm = Load();
  EXPECT_TRUE(warm.from_cache);
  EXPECT_EQ(warm.patterns, engine::MatcherOrigin::kCache);
  EXPECT_EQ(warm.sequence, 3u);
  EXPECT_EQ(warm.findings, want);
  // The digest that names the verdict cache comes with the entry, and is the image's.
  EXPECT_EQ(cold.image_digest, cold.image_sha256);
  EXPECT_EQ(warm.image_digest, cold.image_sha256);
  // The caches are private state.
  EXPECT_EQ(fs::status(EntryPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DefinitionsCacheTest, DamagedOrForeignEntryIsRebuiltWithTheSameAnswers) {
  Store(SetA());
  ASSERT_FALSE(Load().from_cache);
  const std::string good = ReadFile(EntryPath());
  const size_t header = good.find('\n') + 1;
  const std::string payload = good.substr(header);
  // Entries whose header checks out but whose contents are not this installation's.
  const auto resealed = [this](const std::string& new_payload) {
    const std::string key = secure::Hash(ReadFile(state_.path() / "definitions.json"));
    EXPECT_TRUE(DefinitionsCache(EntryDir()).Store(key, new_payload).ok());
    return ReadFile(EntryPath());
  };
  model::Definitions record = SetA();
  auto image = engine::RuleImageOf(record);
  ASSERT_TRUE(image.ok());

  struct Case {
    std::string name;
    std::function<std::string()> entry;
  };
  const Case cases[] = {
      {"flipped byte in the header",
       [&] {
         std::string e = good;
         e[20] ^= 0x01;
         return e;
       }},
      {"flipped byte in the rule image",
       [&] {
         std::string e = good;
         e[e.size() - 3] ^= 0x40;
         return e;
       }},
      {"truncated", [&] { return good.substr(0, good.size() - 7); }},
      {"header only", [&] { return good.substr(0, header); }},
      {"empty", [] { return std::string(); }},
      {"image of the wrong shape, checked header",
       [&] { return resealed(payload.substr(0, payload.size() - 1)); }},
      {"verified with another update key",
       [&] {
         return resealed(EncodeDefinitionsEntry(keys_.licenses.encoded_public_key(), record, *image,
                                                secure::Hash(*image)));
       }},
      {"image digest that is no digest, checked header",
       [&] {
         std::string p = payload;
         const size_t at = p.find(secure::Hash(*image));
         EXPECT_NE(at, std::string::npos);
         if (at != std::string::npos) p[at] = 'g';
         return resealed(p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = c.entry();
    ASSERT_TRUE(secure::AtomicWrite(EntryPath(), damaged, 0600).ok());
    const Loaded rebuilt = Load();
    EXPECT_FALSE(rebuilt.from_cache);
    EXPECT_EQ(rebuilt.findings, Direct(SetA()));
    // Rewritten whole, and used by the next scan.
    EXPECT_EQ(ReadFile(EntryPath()), good);
    EXPECT_TRUE(Load().from_cache);
  }
}

TEST_F(DefinitionsCacheTest, NewSignedSetGivesItsOwnResultsWithTheOldEntryPresent) {
  Store(SetA());
  ASSERT_FALSE(Load().from_cache);
  const std::string old_entry = EntryPath();
  const std::string old_bytes = ReadFile(old_entry);

  Store(SetB());
  const std::vector<std::string> want_b = {"Digest.Renamed/digest-b", "", ""};
  ASSERT_EQ(Direct(SetB()), want_b);
  const Loaded fresh = Load();
  EXPECT_FALSE(fresh.from_cache);
  EXPECT_EQ(fresh.sequence, 4u);
  EXPECT_EQ(fresh.findings, want_b);
  // The old entry made way for the new one.
  EXPECT_FALSE(fs::exists(old_entry));

  // Set A's entry copied under set B's name is refused: its header names another file.
  ASSERT_TRUE(secure::AtomicWrite(EntryPath(), old_bytes, 0600).ok());
  const Loaded copied = Load();
  EXPECT_FALSE(copied.from_cache);
  EXPECT_EQ(copied.findings, want_b);
  EXPECT_TRUE(Load().from_cache);
}

// The entry is read beside the hashing of the definitions file when it is the only one in
// the directory; whatever else lies there, only the entry of the file's hash is used.
TEST_F(DefinitionsCacheTest, OnlyTheEntryOfTheFilesHashIsUsedWhateverElseLiesBesideIt) {
  Store(SetA());
  ASSERT_FALSE(Load().from_cache);
  const std::string right = EntryPath();
  const std::string good = ReadFile(right);
  // A sound entry of other bytes, under their name.
  const std::string other_key(64, 'a');
  const std::string other = DefinitionsCache(EntryDir()).PathFor(other_key);
  const std::string other_bytes = "kesto-definitions 2 " + other_key + good.substr(good.find(' ', 20));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool from_cache;
  };
  const std::vector<Case> cases = {
      {"the right entry alone", [] {}, true},
      {"another entry beside the right one",
       [&] { ASSERT_TRUE(secure::AtomicWrite(other, other_bytes, 0600).ok()); }, true},
      {"another entry alone",
       [&] {
         fs::remove(right);
         ASSERT_TRUE(secure::AtomicWrite(other, other_bytes, 0600).ok());
       },
       false},
      {"a directory where the only entry would be",
       [&] {
         fs::remove(right);
         fs::remove(other);
         fs::create_directories(right);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Loaded loaded = Load();
    EXPECT_EQ(loaded.from_cache, c.from_cache);
    EXPECT_EQ(loaded.findings, Direct(SetA()));
    if (fs::is_directory(right)) {
      fs::remove_all(right);
      continue;
    }
    EXPECT_EQ(ReadFile(right), good);
    EXPECT_TRUE(Load().from_cache);
  }
}

TEST_F(DefinitionsCacheTest, TimeWindowIsCheckedOnEveryLoad) {
  Store(SetA());
  ASSERT_FALSE(Load().from_cache);
  clock_.Set(SetA().expires.Add(1min));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "warm" : "after the entry was removed");
    auto loaded = DefinitionsForScan(client_->definitions_store(), false);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text(), "definitions expired");
    fs::remove_all(EntryDir());
  }
}

TEST_F(DefinitionsCacheTest, FileThatFailsToVerifyFindsNoEntryAndLeavesNone) {
  Store(SetA());
  ASSERT_FALSE(Load().from_cache);
  // Set B signed with the wrong key: the entry of set A names other bytes, and nothing is
  // stored for bytes that never verified.
  const secure::Envelope forged = keys_.licenses.SealRecord("definitions", SetB());
  auto text = json::Encode(forged, json::Style::kIndented);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(secure::WriteJSONText(state_.Join("definitions.json"), *text).ok());
  auto loaded = DefinitionsForScan(client_->definitions_store(), true);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "signature verification failed");
  EXPECT_FALSE(fs::exists(EntryPath()));
}

TEST_F(DefinitionsCacheTest, UpdateLeavesTheEntryForTheNextScan) {
  const model::Definitions set = SetA();
  auto text = json::Encode(keys_.updates.SealRecord("definitions", set), json::Style::kIndented);
  ASSERT_TRUE(text.ok());
  server_.dir().WriteFile("definitions.json", *text);
  auto updated = client_->Update(Context());
  ASSERT_TRUE(updated.ok()) << updated.error().text();

  const Loaded first = Load();
  EXPECT_TRUE(first.from_cache);
  // The update compiled the patterns too: not even the first scan compiles.
  EXPECT_EQ(first.patterns, engine::MatcherOrigin::kCache);
  EXPECT_EQ(first.findings, Direct(set));
}

}  // namespace
}  // namespace kesto::scan
