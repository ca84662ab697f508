// The event journal and the upload spool: what one event writes, on every platform.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "journal_files.h"
#include "platform/file_system.h"
#include "secure/files.h"
#include "state/events.h"
#include "support/temp_dir.h"

namespace kesto::state {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// size bytes of 'x': a journal's content past its rotation size.
std::string Filler(size_t size) { return std::string(size, 'x'); }

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override { journal_ = JournalOf(state_); }

  // The journal of state for a fresh device, its files written through fs.
  std::unique_ptr<EventJournal> JournalOf(const TempDir& state,
                                          platform::FileSystem& fs = platform::SystemFileSystem()) const {
    return std::make_unique<EventJournal>(state.path().string(), device_, fs);
  }

  // Records one event and returns the journal's last line, decoded.
  model::Event Record(const model::Event& event) {
    Error err = journal_->Record(event);
    EXPECT_TRUE(err.ok()) << err.text();
    const auto lines = Lines(state_.path() / "events.ndjson");
    return lines.empty() ? model::Event() : Decoded(lines.back());
  }

  TempDir state_;
  const std::string device_ = secure::Random().value();
  std::unique_ptr<EventJournal> journal_;
};

TEST_F(EventTest, LevelAndMessageFollowTheType) {
  struct Case {
    std::string type, action, name;
    std::string level, message;
  };
  const Case cases[] = {
      {"detection", "reported", "EICAR", "error", "detection reported EICAR"},
      {"Detection", "reported", "EICAR", "info", "Detection reported EICAR"},
      {"tamper", "binary_modified", "", "error", "tamper binary_modified "},
      {"network_block", "blocked", "", "warning", "network_block blocked "},
      {"agent", "started", "", "info", "agent started "},
      {"", "", "", "info", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.action);
    model::Event event;
    event.type = c.type;
    event.action = c.action;
    event.name = c.name;
    const model::Event journaled = Record(event);
    EXPECT_EQ(journaled.level, c.level);
    EXPECT_EQ(journaled.message, c.message);
    EXPECT_EQ(journaled.program, "kesto");
    EXPECT_EQ(journaled.type, c.type);
  }
}

TEST_F(EventTest, DeviceIsTheConfiguredOneAndTimesAreKept) {
  model::Event event;
  event.type = "agent";
  event.action = "started";
  event.device_id = "someone-else";
  auto given = ParseRFC3339("2025-05-01T11:30:00+03:00");
  ASSERT_TRUE(given.ok());
  event.time = *given;
  Record(event);
  const auto lines = Lines(state_.path() / "events.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"time\":\"2025-05-01T11:30:00+03:00\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"device_id\":\"" + device_ + "\""), std::string::npos) << lines[0];

  // An unset time becomes the current time in UTC.
  const Time before = Time::Now();
  const model::Event stamped = Record(model::Event{});
  const Time after = Time::Now();
  EXPECT_GE(stamped.time, before.Add(-std::chrono::seconds(1)));
  EXPECT_LE(stamped.time, after);
  EXPECT_EQ(stamped.time.offset_seconds(), 0);

  // The caller's record is not changed.
  EXPECT_EQ(event.device_id, "someone-else");
  EXPECT_TRUE(event.program.empty());
}

TEST(CutField, KeepsWholeCharactersOnly) {
  const std::string euro = "\xE2\x82\xAC";         // three bytes
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      // Invalid bytes count as the U+FFFD they are written as, within the limit or not.
      {"valid text within the limit is untouched", "ab" + euro + "c", 6, "ab" + euro + "c"},
      {"an invalid byte becomes U+FFFD",
       "ab\xFF"
       "c",
       6, "ab" + replacement + "c"},
      {"an invalid byte that fits only as itself still counts as three",
       "ab\xFF"
       "c",
       4, "ab"},
      {"a field of invalid bytes is held to its limit as written", std::string(700, '\xFF'), 2048,
       [&] {
         std::string want;
         for (int i = 0; i < 682; ++i) want += replacement;
         return want;
       }()},
      {"ASCII cut at the limit", std::string(5000, 'a'), 4096, std::string(4096, 'a')},
      {"character across the limit goes whole", std::string(4094, 'a') + euro + std::string(903, 'b'), 4096,
       std::string(4094, 'a')},
      {"character ending at the limit stays", std::string(4093, 'a') + euro + "bb", 4096,
       std::string(4093, 'a') + euro},
      {"invalid bytes before the cut are replaced too",
       "a\xFF"
       "b" +
           std::string(100, 'c'),
       64, "a" + replacement + "b" + std::string(59, 'c')},
      {"a truncated sequence is replaced byte by byte", "x\xE2\x82", 10, "x" + replacement + replacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutField(c.text, c.limit), c.want);
  }
}

TEST_F(EventTest, EveryFieldIsCutAtItsLimit) {
  model::Event event;
  event.path = std::string(4094, 'p') + "\xE2\x82\xAC" + std::string(903, 'p');  // 5,000 bytes
  event.detail = std::string(3000, 'd');
  event.name = std::string(300, 'n');
  event.type = std::string(100, 't');
  event.action = std::string(100, 'a');
  event.sha256 = std::string(5000, 's');  // no limit of its own
  const model::Event journaled = Record(event);
  EXPECT_EQ(journaled.path, std::string(4094, 'p'));
  EXPECT_EQ(journaled.detail.size(), 2048u);
  EXPECT_EQ(journaled.name.size(), 256u);
  EXPECT_EQ(journaled.type.size(), 64u);
  EXPECT_EQ(journaled.action.size(), 64u);
  EXPECT_EQ(journaled.sha256.size(), 5000u);
  EXPECT_EQ(journaled.message,
            std::string(64, 't') + " " + std::string(64, 'a') + " " + std::string(256, 'n'));
}

TEST_F(EventTest, JournalRotatesOnlyAbove10MiB) {
  const fs::path journal = state_.path() / "events.ndjson";
  const fs::path previous = state_.path() / "events.ndjson.1";
  struct Case {
    uintmax_t size;
    bool rotated;
  };
  const Case cases[] = {{10'485'760, false}, {10'485'761, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove(previous);
    { std::ofstream create(journal, std::ios::trunc); }
    fs::resize_file(journal, c.size);
    model::Event event;
    event.type = "agent";
    ASSERT_TRUE(journal_->Record(event).ok());
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(previous), c.size);
      EXPECT_EQ(Lines(journal).size(), 1u);
    } else {
      EXPECT_FALSE(fs::exists(previous));
      EXPECT_GT(fs::file_size(journal), c.size);
    }
  }
}

TEST_F(EventTest, SpoolTakesAtMost1000Entries) {
  // Entries of any kind count: 997 stray files and one directory, then one real event.
  for (int i = 0; i < 997; ++i) state_.WriteFile("pending/stray-" + std::to_string(i), "x");
  fs::create_directories(state_.path() / "pending" / "sub.json");
  ASSERT_TRUE(journal_->Record(model::Event{}).ok());
  EXPECT_EQ(SpoolNames(state_).size(), 999u);

  EXPECT_TRUE(journal_->Record(model::Event{}).ok());  // the 1,000th entry
  model::Event refused;
  refused.type = "scan";
  EXPECT_EQ(journal_->Record(refused).text(), "event spool full; local event journal retained");
  EXPECT_EQ(SpoolNames(state_).size(), 1000u);
  const auto lines = Lines(state_.path() / "events.ndjson");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Decoded(lines.back()).type, "scan");  // journaled all the same
}

// A journal that ends inside a line (what a failed append on a full disk leaves, or an
// older version's fragment) gets the next event on a line of its own, on every platform.
TEST_F(EventTest, AnEventAfterAFragmentStartsOnANewLine) {
  state_.WriteFile("events.ndjson", "{\"type\":\"agent\",\"act");
  model::Event event;
  event.type = "agent";
  event.action = "started";
  ASSERT_TRUE(journal_->Record(event).ok());
  ASSERT_TRUE(journal_->Record(event).ok());
  const auto lines = Lines(state_.path() / "events.ndjson");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"type\":\"agent\",\"act");
  EXPECT_EQ(Decoded(lines[1]).action, "started");
  EXPECT_EQ(Decoded(lines[2]).action, "started");
}

// The proxy's refusals fill the spool only up to the places kept for every other kind; a
// detection, a tampering report or a start still finds room there.
TEST_F(EventTest, RefusalsLeaveSpoolRoomForOtherKinds) {
  for (size_t i = 0; i + 1 < kMaxSpoolEntries - kSpoolKeptFromRefusals; ++i) {
    state_.WriteFile("pending/stray-" + std::to_string(i), "x");
  }
  model::Event refusal;
  refusal.type = "network_block";
  refusal.action = "blocked";
  ASSERT_TRUE(journal_->Record(refusal).ok());  // the last place refusals may take
  EXPECT_EQ(journal_->Record(refusal).text(), "event spool full; local event journal retained");
  EXPECT_EQ(SpoolNames(state_).size(), kMaxSpoolEntries - kSpoolKeptFromRefusals);

  // The spool names say what an upload takes first and last.
  struct Case {
    std::string type;
    std::string prefix;
  };
  const Case cases[] = {{"detection", "error-"}, {"tamper", "error-"}, {"agent", ""}, {"Detection", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    model::Event event;
    event.type = c.type;
    const auto names_before = SpoolNames(state_);
    ASSERT_TRUE(journal_->Record(event).ok());
    std::vector<std::string> added;
    for (const auto& name : SpoolNames(state_)) {
      if (std::find(names_before.begin(), names_before.end(), name) == names_before.end())
        added.push_back(name);
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].size(), c.prefix.size() + 64 + 5) << added[0];
    EXPECT_TRUE(added[0].starts_with(c.prefix)) << added[0];
  }
  bool refusal_named = false;
  for (const auto& name : SpoolNames(state_)) refusal_named = refusal_named || name.starts_with("warning-");
  EXPECT_TRUE(refusal_named);
}

TEST_F(EventTest, FailuresStopAtTheStepThatFailed) {
  {
    SCOPED_TRACE("journal cannot be opened: neither journaled nor spooled");
    TempDir state;
    fs::create_directories(state.path() / "events.ndjson");
    auto journal = JournalOf(state);
    Error err = journal->Record(model::Event{});
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.text().find("events.ndjson"), std::string::npos) << err.text();
    EXPECT_FALSE(fs::exists(state.path() / "pending"));
  }
  {
    SCOPED_TRACE("spool cannot be made: journaled only");
    TempDir state;
    state.WriteFile("pending", "a regular file");
    auto journal = JournalOf(state);
    EXPECT_FALSE(journal->Record(model::Event{}).ok());
    EXPECT_EQ(Lines(state.path() / "events.ndjson").size(), 1u);
  }
}

// A fault of each file operation that recording and uploading an event are made of stops
// them at that step, with the error named after the journal or the spool.
TEST_F(EventTest, FileSystemFaultsReachTheJournalAndTheSpool) {
  using Op = platform::FaultFileSystem::Op;
  struct Case {
    std::string name;
    Op op;
    bool full_journal;  // the journal is due for rotation
    std::string subject;
    bool journaled;
  };
  const Case cases[] = {
      {"the journal's size", Op::kFileSize, false, "stat events.ndjson", false},
      {"the journal's rotation", Op::kRename, true, "rename events.ndjson", false},
      {"the journal's append", Op::kAppend, false, "open events.ndjson", false},
      {"making the spool", Op::kCreateDirectories, false, "mkdir pending", true},
      {"looking at the spool", Op::kTypeOf, false, "stat pending", true},
      {"listing the spool", Op::kList, false, "open pending", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    if (c.full_journal) state.WriteFile("events.ndjson", Filler(10'485'761));
    platform::FaultFileSystem faults;
    auto journal = JournalOf(state, faults);
    faults.Fail(c.op, 5);
    const Error err = journal->Record(model::Event{});
    ASSERT_FALSE(err.ok());
    const std::string subject = c.subject.substr(0, c.subject.find(' ') + 1) +
                                (state.path() / c.subject.substr(c.subject.find(' ') + 1)).string();
    EXPECT_EQ(err.text().rfind(subject, 0), 0u) << err.text();
    const auto lines = Lines(state.path() / "events.ndjson");
    EXPECT_EQ(!lines.empty() && lines.back() != Filler(10'485'761), c.journaled);
    EXPECT_FALSE(fs::exists(state.path() / "events.ndjson.1"));
    EXPECT_TRUE(!fs::exists(state.path() / "pending") || fs::is_empty(state.path() / "pending"))
        << "nothing spooled";
  }
}

// An observer sees each event as completed, in the journal's order, and also when the
// journal itself cannot be written; removed, it sees nothing more.
TEST_F(EventTest, ObserversSeeEveryEventAsCompleted) {
  std::vector<model::Event> seen;
  journal_->Observe([&seen](const model::Event& event) { seen.push_back(event); });
  model::Event event;
  event.type = "detection";
  event.action = "reported";
  event.name = "EICAR";
  event.detail = std::string(3000, 'd');
  const model::Event journaled = Record(event);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, journaled.message);
  EXPECT_EQ(seen[0].level, "error");
  EXPECT_EQ(seen[0].device_id, journaled.device_id);
  EXPECT_EQ(seen[0].detail.size(), 2048u) << "cut as journaled";
  EXPECT_FALSE(seen[0].time.IsZero());

  fs::remove(state_.path() / "events.ndjson");
  fs::create_directories(state_.path() / "events.ndjson");
  EXPECT_FALSE(journal_->Record(event).ok());
  EXPECT_EQ(seen.size(), 2u) << "the journal file failed, the observer still saw it";

  journal_->Observe(nullptr);
  static_cast<void>(journal_->Record(event));
  EXPECT_EQ(seen.size(), 2u);
}

// Links placed in the state directory never carry a line or an event file elsewhere: the
// journal and the spool directory are refused when they are links, dangling or not, and
// nothing is written or created at their targets.
TEST_F(EventTest, JournalAndSpoolAreNeverWrittenThroughLinks) {
  struct Case {
    std::string name;
    std::string link;    // the name in the state directory that is a link
    bool target_exists;  // the link's target is there (a file for the journal, a directory for the spool)
    bool journaled;      // the journal line is still written
  };
  const std::vector<Case> cases = {
      {"journal linked to a file", "events.ndjson", true, false},
      {"journal linked to nothing", "events.ndjson", false, false},
      {"spool linked to a directory", "pending", true, true},
      {"spool linked to nothing", "pending", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    TempDir outside;
    const fs::path target = outside.path() / "target";
    if (c.target_exists && c.link == "pending") fs::create_directories(target);
    if (c.target_exists && c.link != "pending") outside.WriteFile("target", "precious\n");
    std::error_code linked;
    fs::create_symlink(target, state.path() / c.link, linked);
    // Windows lets only privileged or developer-mode processes make symbolic links.
    if (linked) GTEST_SKIP() << "cannot make a symbolic link here: " << linked.message();
    auto journal = JournalOf(state);
    model::Event event;
    event.type = "detection";
    Error err = journal->Record(event);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.text().find(c.link), std::string::npos) << err.text();

    EXPECT_TRUE(fs::is_symlink(state.path() / c.link));
    if (!c.target_exists) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    } else if (c.link == "pending") {
      EXPECT_TRUE(fs::is_empty(target));
    } else {
      EXPECT_EQ(testing::ReadFile(target), "precious\n");
    }
    if (c.journaled) {
      EXPECT_EQ(Lines(state.path() / "events.ndjson").size(), 1u);
    }
  }
}

// What recording left in a state directory, for comparing two ways of recording the same
// events: each event's result, the journal and its previous generation, and the spool's
// files (by kind of name and content, since the names are random) with their modes.
struct Recorded {
  std::vector<std::string> results;
  std::vector<std::string> journal;
  std::vector<std::string> previous;
  std::multiset<std::string> spooled;
  size_t strays = 0;
  size_t temporaries = 0;
  bool operator==(const Recorded&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Recorded& r) {
    out << "results:";
    for (const auto& result : r.results) out << " [" << result << "]";
    out << "\njournal: " << r.journal.size() << " lines, previous: " << r.previous.size()
        << " lines, spooled:";
    for (const auto& file : r.spooled) out << " [" << file.substr(0, 80) << "]";
    return out << "\nstrays " << r.strays << ", temporaries " << r.temporaries;
  }
};

// An error's text with what differs between two state directories of one case taken out:
// the directory's own path and the random part of a temporary file's name.
std::string Comparable(const TempDir& state, const Error& err) {
  if (err.ok()) return "ok";
  std::string text = err.text();
  const std::string dir = state.path().string();
  for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir))
    text.replace(at, dir.size(), "STATE");
  text = std::regex_replace(text, std::regex(R"(\.kesto-[0-9]+)"), ".kesto-N");
  return std::regex_replace(text, std::regex(R"([0-9a-f]{64}\.json)"), "ID.json");
}

Recorded RecordedIn(const TempDir& state, const std::vector<Error>& results) {
  Recorded recorded;
  for (const Error& err : results) recorded.results.push_back(Comparable(state, err));
  recorded.journal = Lines(state.path() / "events.ndjson");
  recorded.previous = Lines(state.path() / "events.ndjson.1");
  if (!recorded.previous.empty()) {
    // The filler that took the journal to its rotation, by size alone.
    recorded.previous.front() = std::to_string(recorded.previous.front().size()) + " bytes";
  }
  for (const std::string& name : SpoolNames(state)) {
    if (name.starts_with("stray-")) {
      ++recorded.strays;
      continue;
    }
    if (name.starts_with(".kesto-")) {
      ++recorded.temporaries;
      continue;
    }
    const fs::path file = state.path() / "pending" / name;
    std::string kind = name.starts_with("error-") ? "error-" : name.starts_with("warning-") ? "warning-" : "";
    const auto mode = fs::status(file).permissions() & fs::perms::all;
    recorded.spooled.insert(kind + " " + std::to_string(static_cast<int>(mode)) + " " +
                            testing::ReadFile(file));
  }
  return recorded;
}

// A batch records what recording its events one by one records, case by case: with the
// spool nearly full (where the count must grow with the batch's own files), with the
// refusals' reserve reached in the middle, with the journal due for rotation after its
// first line, with a spool file's write, flush or rename failing for one event of the
// batch (that event alone is not spooled, and no temporary file is left), and with a
// journal that cannot be rotated or written (that event and the rest are not recorded).
TEST_F(EventTest, ABatchRecordsWhatOneByOneRecords) {
  using Op = platform::FaultFileSystem::Op;
  enum Kind { kDetection, kRefusal, kStart };
  struct Case {
    std::string name;
    size_t strays;               // files in the spool before the batch
    std::vector<Kind> batch;     // the events, in order
    uint64_t journal_bytes = 0;  // a journal of this size before the batch
    std::optional<Op> fail;      // this operation fails on its nth call
    int nth = 0;
    bool previous_is_directory = false;  // the journal's rotation cannot replace it
    std::vector<std::string> results;    // expected, "ok" or the error's text ("" any failure)
  };
  const std::string full = "event spool full; local event journal retained";
  const std::vector<Kind> three = {kDetection, kDetection, kDetection};
  const std::vector<Case> cases = {
      {"997 in the spool", 997, three, 0, {}, 0, false, {"ok", "ok", "ok"}},
      {"998 in the spool", 998, three, 0, {}, 0, false, {"ok", "ok", full}},
      {"999 in the spool", 999, three, 0, {}, 0, false, {"ok", full, full}},
      {"1000 in the spool", 1000, three, 0, {}, 0, false, {full, full, full}},
      {"the refusals' reserve reached mid-batch",
       898,
       {kRefusal, kRefusal, kRefusal, kDetection, kStart},
       0,
       {},
       0,
       false,
       {"ok", "ok", full, "ok", "ok"}},
      {"rotation after the first line", 0, three, 10'485'760, {}, 0, false, {"ok", "ok", "ok"}},
      {"rotation refused after the first line", 0, three, 10'485'760, {}, 0, true, {"ok", "", ""}},
      {"a spool file's write fails", 0, three, 0, Op::kWrite, 2, false, {"ok", "", "ok"}},
      {"a spool file's write fails in a full spool", 998, three, 0, Op::kWrite, 1, false, {"", "ok", "ok"}},
      {"a spool file's flush fails", 0, three, 0, Op::kSync, 2, false, {"ok", "", "ok"}},
      {"a spool file's close fails", 0, three, 0, Op::kClose, 3, false, {"ok", "ok", ""}},
      {"a spool file's rename fails", 999, three, 0, Op::kRename, 1, false, {"", "ok", full}},
      {"a spool file cannot be made", 0, three, 0, Op::kCreateExclusive, 2, false, {"ok", "", "ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<model::Event> events;
    for (size_t i = 0; i < c.batch.size(); ++i) {
      model::Event& event = events.emplace_back();
      event.type = c.batch[i] == kDetection ? "detection"
                   : c.batch[i] == kRefusal ? "network_block"
                                            : "agent";
      event.action = "event-" + std::to_string(i);
      event.time = ParseRFC3339("2027-01-03T10:00:0" + std::to_string(i) + "Z").value();
    }
    const auto record = [&](bool batched) {
      TempDir state;
      for (size_t i = 0; i < c.strays; ++i) state.WriteFile("pending/stray-" + std::to_string(i), "x");
      if (c.journal_bytes > 0) state.WriteFile("events.ndjson", Filler(c.journal_bytes));
      if (c.previous_is_directory) state.WriteFile("events.ndjson.1/kept", "x");
      platform::FaultFileSystem faults;
      if (c.fail) faults.Fail(*c.fail, 5, c.nth);
      auto journal = JournalOf(state, faults);
      std::vector<Error> results;
      if (batched) {
        results = journal->RecordAll(events);
      } else {
        for (const model::Event& event : events) results.push_back(journal->Record(event));
      }
      if (c.previous_is_directory) fs::remove_all(state.path() / "events.ndjson.1");
      return RecordedIn(state, results);
    };
    const Recorded one_by_one = record(false);
    const Recorded batched = record(true);
    EXPECT_EQ(batched, one_by_one);
    EXPECT_EQ(batched.strays, c.strays);
    EXPECT_EQ(batched.temporaries, 0u);
    ASSERT_EQ(batched.results.size(), c.results.size());
    size_t spooled = 0;
    for (size_t i = 0; i < c.results.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.results[i].empty()) {
        EXPECT_NE(batched.results[i], "ok");
      } else {
        EXPECT_EQ(batched.results[i], c.results[i]);
      }
      if (batched.results[i] == "ok") ++spooled;
    }
    EXPECT_EQ(batched.spooled.size(), spooled);
  }
}

// A journal that refuses the batch's lines records none of them, and spools nothing.
TEST_F(EventTest, AJournalThatRefusesTheBatchRecordsNoneOfIt) {
  for (const bool injected : {false, true}) {
    SCOPED_TRACE(injected ? "the append fails" : "the journal is a directory");
    TempDir state;
    if (!injected) fs::create_directories(state.path() / "events.ndjson");
    platform::FaultFileSystem faults;
    if (injected) faults.Fail(platform::FaultFileSystem::Op::kAppend, 5);
    auto journal = JournalOf(state, faults);
    const std::vector<model::Event> events(3, model::Event{});
    const std::vector<Error> results = journal->RecordAll(events);
    ASSERT_EQ(results.size(), 3u);
    for (const Error& err : results) {
      EXPECT_NE(err.text().find("events.ndjson"), std::string::npos) << err.text();
      EXPECT_EQ(err.text(), results[0].text());
    }
    EXPECT_FALSE(fs::exists(state.path() / "pending"));
  }
}

TEST_F(EventTest, ConcurrentEventsKeepOneLineEach) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        model::Event event;
        event.type = "network_block";
        event.detail = std::to_string(t) + "/" + std::to_string(i) + std::string(1500, 'x');
        EXPECT_TRUE(journal_->Record(event).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = Lines(state_.path() / "events.ndjson");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    const std::string detail = Decoded(line).detail;
    seen.insert(detail.substr(0, detail.find('x')));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(SpoolNames(state_).size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kesto::state
