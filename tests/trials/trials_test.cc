// Crash trials: the commands that replace state or write files, killed with SIGKILL at
// many points of their runs (support/kill_trials.h). After every kill the state must be
// whole: a replaced file holds its old bytes or its new ones, a file made for the user
// exists complete or not at all under its name and leaves nothing else (it is written
// without a name), and the temporary files that an interrupted replacement of a state
// file leaves beside it are the only other trace.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "base/version.h"
#include "commands/kesto_run.h"
#include "platform/executable.h"
#include "quarantine/vault.h"
#include "scan/definitions.h"
#include "scan/definitions_cache.h"
#include "support/kill_trials.h"
#include "support/loopback_server.h"

#ifndef EVENT_WRITER
#error "EVENT_WRITER must name the trial_event_writer executable"
#endif

namespace kesto::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::KillTrial;
using testing::ReadFile;
using testing::TrialCounts;
using testing::TrialRun;

// Runs per case in a plain build; sanitizer builds run a quarter (TrialRunCount). Armed
// trials run fewer: each of their runs goes through the whole preparation before its kill.
constexpr int kRuns = 24;
constexpr int kArmedRuns = 16;

// The prefix of the temporary files that an interrupted atomic write leaves.
constexpr std::string_view kTemporaryPrefix = ".kesto-";

// The names in dir, without the temporaries.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kTemporaryPrefix)) names.insert(name);
  }
  return names;
}

// The temporaries in dir.
std::set<std::string> Temporaries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kTemporaryPrefix)) names.insert(name);
  }
  return names;
}

void Clear(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

// Holds once the program has a file open in dir, named or not (a file without a name
// shows in /proc as "<dir>/#<inode> (deleted)"), or anything has appeared there: the
// kills of a command that writes a file there after a long preparation then fall among
// its writes.
std::function<bool(int pid)> Written(const fs::path& dir) {
  return [inside = dir.string() + "/", dir](int pid) {
    if (!fs::is_empty(dir)) return true;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link;
      if (fs::read_symlink(it->path(), link).string().starts_with(inside)) return true;
    }
    return false;
  };
}

// n bytes that no compression or pattern shortcut makes cheap to write.
std::string Noise(size_t n) {
  std::mt19937_64 random(n);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Whether a file is what it should be, told without printing megabytes.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "a file of " << got.size() << " bytes where " << want.size() << " bytes were written";
}

model::Definitions DefinitionsSet(uint64_t sequence) {
  model::Definitions set;
  set.sequence = sequence;
  set.created = Time::Now();
  set.expires = set.created.Add(24h);
  set.rules.push_back(model::Rule{"eicar", "EICAR-Test-File", secure::Hash("eicar"), ""});
  set.rules.push_back(model::Rule{"pattern", "Demo.Pattern", "", "6b6573746f2d64656d6f"});
  set.blocked_domains = {"blocked" + std::to_string(sequence) + ".example"};
  set.blocked_networks = {"203.0.113.0/24"};
  return set;
}

// A release of this build whose platform artifact is bytes.
model::Release ReleaseOf(uint64_t sequence, const std::string& bytes) {
  model::Release release;
  release.sequence = sequence;
  release.version = std::string(kVersion);
  release.created = Time::Now();
  release.expires = release.created.Add(24h);
  release.artifacts.push_back(model::Artifact{std::string(platform::kArtifactOS),
                                              std::string(platform::kArtifactArch), secure::Hash(bytes),
                                              static_cast<int64_t>(bytes.size())});
  return release;
}

class CrashTrials : public KestoCommand {
 protected:
  void SetUp() override { Configure(server_.origin()); }

  std::vector<std::string> KestoArgs(std::vector<std::string> args) const {
    args.insert(args.begin(), KESTO_BINARY);
    args.push_back("--data");
    args.push_back(Data());
    return args;
  }

  // A record signed with the update key, as the state directory and the server keep it.
  template <typename T>
  std::string Sealed(std::string_view kind, const T& record) const {
    auto text = json::Encode(keys_.updates.SealRecord(kind, record), json::Style::kIndented);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text + "\n" : std::string();
  }

  // Puts content at name in the state directory, or removes it there.
  void Place(std::string_view name, const std::optional<std::string>& content) const {
    if (content) {
      state_.WriteFile(name, *content);
    } else {
      fs::remove(state_.path() / name);
    }
  }

  std::unique_ptr<client::Client> OpenClient() const {
    auto client = client::Client::Open(Data(), scan::WithDefinitionUsers());
    EXPECT_TRUE(client.ok()) << client.error().text();
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Runs trial and checks that the series reached the program mid-run.
  void Run(const KillTrial& trial) {
    const TrialCounts counts =
        testing::RunKillTrials(trial, testing::TrialRunCount(trial.armed ? kArmedRuns : kRuns));
    EXPECT_GT(counts.killed, 0) << "every run ended before its kill";
    RecordProperty("killed", counts.killed);
  }

  testing::LoopbackServer server_;
};

// update: definitions.json holds the old set or the new one, whole and loadable; it never
// goes missing once there was one.
TEST_F(CrashTrials, UpdateLeavesTheOldSetOrTheNewOne) {
  server_.dir().WriteFile("definitions.json", Sealed("definitions", DefinitionsSet(2)));
  struct Case {
    std::string name;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"no stored set", std::nullopt},
      {"an older stored set", Sealed("definitions", DefinitionsSet(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = state_.path() / state::kDefinitionsFile;
    std::string updated;  // as the undisturbed run left it
    KillTrial trial;
    trial.prepare = [&] { Place(state::kDefinitionsFile, c.stored); };
    trial.argv = [&](int) { return KestoArgs({"update"}); };
    trial.check = [&](const TrialRun& run) {
      if (run.index == 0) updated = ReadFile(file);
      if (!run.killed) {
        EXPECT_EQ(run.finished.code, 0) << run.finished.err;
      }
      // The decoded set that the update leaves for the next scan is written after the
      // file, may be cut short with it and stays from earlier runs: it may be there or not,
      // and the scan's load below (which leaves compiled patterns of its own) must agree
      // with the file either way.
      std::set<std::string> names = Names(state_.path());
      names.erase(std::string(scan::kDefinitionsCacheDir));
      names.erase(std::string(scan::kPatternCacheDir));
      if (!fs::exists(file)) {
        EXPECT_FALSE(c.stored) << "the stored set went missing";
        EXPECT_EQ(names, std::set<std::string>{"config.json"});
        return;
      }
      EXPECT_EQ(names, (std::set<std::string>{"config.json", "definitions.json"}));
      const std::string bytes = ReadFile(file);
      EXPECT_TRUE(bytes == updated || bytes == c.stored) << "a torn set of " << bytes.size() << " bytes";
      auto client = OpenClient();
      ASSERT_NE(client, nullptr);
      model::Definitions loaded;
      const Error err = client->Definitions(false, loaded);
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(loaded.sequence, bytes == updated ? 2u : 1u);
      auto for_scan = scan::DefinitionsForScan(client->definitions_store(), false);
      ASSERT_TRUE(for_scan.ok()) << for_scan.error().text();
      EXPECT_EQ(for_scan->record.sequence, loaded.sequence);
    };
    Run(trial);
  }
}

// restore: the output is the whole file or is not there; nothing partial under its name.
TEST_F(CrashTrials, RestoreLeavesTheWholeFileOrNone) {
  const std::string content = Noise(4 << 20);
  const std::string source = scratch_.WriteFile("detected.bin", content);
  auto item = quarantine::Put(Data() + "/" + std::string(quarantine::kVaultDir), source,
                              secure::Hash(content), "Trial.Detection");
  ASSERT_TRUE(item.ok()) << item.error().text();

  testing::TempDir out_dir;
  const std::string out = out_dir.Join("restored.bin");
  KillTrial trial;
  trial.prepare = [&] { Clear(out_dir.path()); };
  trial.argv = [&](int) { return KestoArgs({"restore", "--id", item->id, "--output", out}); };
  trial.armed = Written(out_dir.path());
  trial.check = [&](const TrialRun& run) {
    if (!run.killed) {
      EXPECT_EQ(run.finished.code, 0) << run.finished.err;
    }
    const std::set<std::string> names = Names(out_dir.path());
    EXPECT_EQ(Temporaries(out_dir.path()), std::set<std::string>{}) << "a killed restore left a temporary";
    if (!fs::exists(out)) {
      EXPECT_TRUE(run.killed) << "a finished restore left no file";
      EXPECT_TRUE(names.empty());
      return;
    }
    EXPECT_EQ(names, std::set<std::string>{"restored.bin"});
    EXPECT_TRUE(SameBytes(ReadFile(out), content)) << "under the output name";
  };
  Run(trial);
}

// download-update: the artifact is whole under its name or not there, and release.json
// holds the old manifest or the new one; the new one only once the artifact is in place.
TEST_F(CrashTrials, DownloadUpdateLeavesAWholeArtifactOrNone) {
  const std::string artifact = Noise(6 << 20);
  server_.dir().WriteFile("release.json", Sealed("release", ReleaseOf(2, artifact)));
  server_.dir().WriteFile("artifacts/" + secure::Hash(artifact), artifact);
  struct Case {
    std::string name;
    std::optional<std::string> cached;
  };
  const Case cases[] = {
      {"first download", std::nullopt},
      {"over an older release", Sealed("release", ReleaseOf(1, "older"))},
  };
  testing::TempDir out_dir;
  const std::string out = out_dir.Join("kesto.new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path manifest = state_.path() / state::kReleaseFile;
    std::string accepted;  // as the undisturbed run left it
    KillTrial trial;
    trial.prepare = [&] {
      Clear(out_dir.path());
      Place(state::kReleaseFile, c.cached);
    };
    trial.argv = [&](int) { return KestoArgs({"download-update", "--output", out}); };
    trial.armed = Written(out_dir.path());
    trial.check = [&](const TrialRun& run) {
      if (run.index == 0) accepted = ReadFile(manifest);
      if (!run.killed) {
        EXPECT_EQ(run.finished.code, 0) << run.finished.err;
      }
      const bool downloaded = fs::exists(out);
      EXPECT_EQ(Names(out_dir.path()),
                downloaded ? std::set<std::string>{"kesto.new"} : std::set<std::string>{});
      // The artifact is written without a name: nothing of a killed download stays beside it.
      EXPECT_EQ(Temporaries(out_dir.path()), std::set<std::string>{});
      if (downloaded) {
        EXPECT_TRUE(SameBytes(ReadFile(out), artifact)) << "under the output name";
      }
      if (!fs::exists(manifest)) {
        EXPECT_FALSE(c.cached) << "release.json went missing";
        return;
      }
      const std::string bytes = ReadFile(manifest);
      EXPECT_TRUE(bytes == accepted || bytes == c.cached)
          << "a torn release.json of " << bytes.size() << " bytes";
      if (bytes == accepted) {
        EXPECT_TRUE(downloaded) << "release.json moved on without the artifact";
      }
      secure::Envelope envelope;
      model::Release release;
      ASSERT_TRUE(json::Decode(bytes, envelope).ok());
      EXPECT_TRUE(secure::Verify(secure::kKindRelease, envelope, keys_.trust().updates, release).ok());
    };
    Run(trial);
  }
}

// scan --quarantine over many detected files: after every kill and the next use of the
// vault (quarantine-list), each file is under its own name or in the vault under its true
// path, exactly one of the two, and nothing of a hold or a temporary write remains, beside
// the files or in the vault.
TEST_F(CrashTrials, QuarantineScanLeavesEveryFileInPlaceOrInTheVault) {
  constexpr int kFiles = 200;
  state_.WriteFile(state::kDefinitionsFile, Sealed("definitions", DefinitionsSet(1)));
  testing::TempDir folder;
  const fs::path vault = state_.path() / std::string(quarantine::kVaultDir);
  std::vector<std::string> names;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("detected-" + std::to_string(i) + ".bin");
    files.push_back(folder.Join(names.back()));
  }
  KillTrial trial;
  trial.prepare = [&] {
    Clear(folder.path());
    fs::remove_all(vault);
    // Each run records a detection per file; the spool is not what this trial is about.
    fs::remove_all(state_.path() / state::kSpoolDir);
    for (const std::string& name : names) folder.WriteFile(name, "eicar");
  };
  trial.argv = [&](int) { return KestoArgs({"scan", "--quarantine", "--path", folder.path().string()}); };
  trial.success_code = 1;  // detections and no errors
  trial.check = [&](const TrialRun& run) {
    if (!run.killed) {
      EXPECT_EQ(run.finished.code, 1) << run.finished.err;
    }
    const testing::Finished listed = testing::RunProgram(KestoArgs({"quarantine-list"}), Data(), scratch_);
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    std::vector<quarantine::Metadata> items;
    ASSERT_TRUE(json::Decode(listed.out, items).ok()) << listed.out.substr(0, 200);
    std::map<std::string, int> stored;
    for (const quarantine::Metadata& item : items) {
      ++stored[item.original];
      EXPECT_EQ(item.sha256, secure::Hash("eicar")) << item.original;
    }
    int in_place = 0;
    for (const std::string& file : files) {
      const bool here = fs::exists(file);
      in_place += here ? 1 : 0;
      if (here) {
        EXPECT_EQ(ReadFile(file), "eicar") << file;
      }
      EXPECT_EQ(stored[file], here ? 0 : 1) << file << (here ? " is in place" : " is not in place");
      stored.erase(file);
    }
    EXPECT_TRUE(stored.empty()) << stored.size() << " items under paths that were never scanned, such as "
                                << (stored.empty() ? "" : stored.begin()->first);
    for (const fs::path& dir : {folder.path(), vault, vault / std::string(quarantine::kHoldsDir)}) {
      if (!fs::exists(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(kTemporaryPrefix)) << name << " remains in " << dir;
      }
    }
    if (fs::exists(vault / std::string(quarantine::kHoldsDir))) {
      EXPECT_TRUE(fs::is_empty(vault / std::string(quarantine::kHoldsDir))) << "a hold record remains";
    }
    RecordProperty("in_place_" + std::to_string(run.index), in_place);
  };
  Run(trial);
}

// pin-installation: installed-release.json holds the old pin or the new one, and the
// installed executable verifies against whichever it is.
TEST_F(CrashTrials, PinInstallationLeavesTheOldPinOrTheNewOne) {
  const std::string self = ReadFile(KESTO_BINARY);
  const std::string release = Sealed("release", ReleaseOf(2, self));
  struct Case {
    std::string name;
    std::optional<std::string> pinned;
  };
  const Case cases[] = {
      {"first pin", std::nullopt},
      {"an older pin", Sealed("release", ReleaseOf(1, self))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pin = state_.path() / state::kInstalledReleaseFile;
    KillTrial trial;
    trial.prepare = [&] {
      state_.WriteFile(state::kReleaseFile, release);
      Place(state::kInstalledReleaseFile, c.pinned);
    };
    trial.argv = [&](int) { return KestoArgs({"pin-installation"}); };
    trial.check = [&](const TrialRun& run) {
      if (!run.killed) {
        EXPECT_EQ(run.finished.code, 0) << run.finished.err;
      }
      EXPECT_EQ(ReadFile(state_.path() / state::kReleaseFile), release);
      if (!fs::exists(pin)) {
        EXPECT_FALSE(c.pinned) << "the pin went missing";
        return;
      }
      const std::string bytes = ReadFile(pin);
      EXPECT_TRUE(bytes == release || bytes == c.pinned) << "a torn pin of " << bytes.size() << " bytes";
      auto client = OpenClient();
      ASSERT_NE(client, nullptr);
      const Error err = client->VerifySelf(KESTO_BINARY);
      EXPECT_TRUE(err.ok()) << err.text();
    };
    Run(trial);
  }
}

// The events of one run of lines: each line decoded, by name; a line that does not decode
// fails the calling test.
std::multimap<std::string, std::string> EventLines(const std::string& text, std::string_view what) {
  std::multimap<std::string, std::string> events;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    model::Event event;
    const Error err = json::Decode(line, event);
    EXPECT_TRUE(err.ok()) << "a torn line in " << what << ": " << err.text() << ": " << line.substr(0, 80);
    if (!err.ok()) continue;
    auto compact = json::Encode(event);
    EXPECT_TRUE(compact.ok());
    events.emplace(event.name, compact.ok() ? *compact : "");
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n') << what << " ends in a partial line";
  return events;
}

// The journal and the upload spool, killed while recording events and uploading them the
// way the agent does. The design gives: every journal line and every spool entry is a
// whole event (a line is one write; an entry is an atomic file); the server is sent only
// whole events, each of them journaled; and every event whose recording returned success
// (journaled and spooled) reaches the server at least once, since a spool entry goes only
// after the server took the upload that carried it. An event journaled but killed before
// its spool entry was written stays local: the journal is the record, the spool a copy.
TEST_F(CrashTrials, EventsReachTheServerWholeAndAtLeastOnce) {
  const fs::path spool = state_.path() / state::kSpoolDir;
  std::set<std::string> recorded;  // the names whose Event call returned success
  KillTrial trial;
  trial.prepare = [] {};
  trial.argv = [this](int index) {
    return std::vector<std::string>{EVENT_WRITER, Data(), "record", "r" + std::to_string(index), "12"};
  };
  trial.check = [&](const TrialRun& run) {
    if (!run.killed) {
      EXPECT_EQ(run.finished.code, 0) << run.finished.err;
    }
    std::istringstream out(run.finished.out);
    std::string name;
    while (std::getline(out, name)) {
      if (!out.eof()) recorded.insert(name);  // a line cut by the kill is no report
    }
    EventLines(ReadFile(state_.path() / state::kJournalFile), "the journal");
    if (!fs::exists(spool)) return;
    for (const auto& entry : fs::directory_iterator(spool)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with(kTemporaryPrefix)) continue;
      EXPECT_TRUE(file.ends_with(".json")) << file;
      model::Event event;
      const Error err = secure::ReadJSON(entry.path().string(), event);
      EXPECT_TRUE(err.ok()) << "a torn spool entry " << file << ": " << err.text();
    }
  };
  Run(trial);

  // One undisturbed upload of what the kills left in the spool.
  const testing::Finished flushed = testing::RunProgram({EVENT_WRITER, Data(), "flush"}, Data(), scratch_);
  ASSERT_EQ(flushed.code, 0) << flushed.err;

  std::string journal = ReadFile(state_.path() / state::kJournalFile);
  if (fs::exists(state_.path() / state::kJournalPrevious)) {
    journal = ReadFile(state_.path() / state::kJournalPrevious) + journal;
  }
  const auto journaled = EventLines(journal, "the journal");
  const auto received = EventLines(ReadFile(server_.dir().path() / "events.ndjson"), "the server's events");
  for (const std::string& name : recorded) {
    EXPECT_TRUE(received.contains(name)) << name << " was recorded and never reached the server";
  }
  for (const auto& [name, event] : received) {
    const auto local = journaled.find(name);
    ASSERT_NE(local, journaled.end()) << name << " reached the server without being journaled";
    EXPECT_EQ(event, local->second) << "the server's copy differs from the journal's";
  }
  for (const auto& served : server_.served()) {
    EXPECT_EQ(served.status, 204) << "an upload was refused";
  }
  RecordProperty("recorded", static_cast<int>(recorded.size()));
  RecordProperty("received", static_cast<int>(received.size()));
}

}  // namespace
}  // namespace kesto::commands
