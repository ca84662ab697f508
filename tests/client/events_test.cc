// Flush of the event spool against the real local server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "helpers.h"
#include "server/http_server.h"
#include "state/journal_files.h"
#include "state/refusals.h"
#include "support/loopback_server.h"
#include "support/settable_clock.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::client {
namespace {

namespace fs = std::filesystem;
using state::Decoded;
using state::ErrSpoolFull;
using state::kMaxSetAsideEntries;
using state::Lines;
using state::SpoolNames;
using testing::LoopbackServer;
using testing::TempDir;

class FlushTest : public ::testing::Test {
 protected:
  // Records count "scan_finished" events, each with its number as the detail.
  static void RecordScans(Client& client, int count) {
    for (int i = 0; i < count; ++i) {
      model::Event event;
      event.type = "scan_finished";
      event.detail = std::to_string(i);
      ASSERT_TRUE(client.Event(event).ok());
    }
  }

  std::vector<model::Event> Received() const {
    std::vector<model::Event> events;
    for (const auto& line : Lines(server_.dir().path() / "events.ndjson")) events.push_back(Decoded(line));
    return events;
  }

  TempDir state_;
  testing::TrustKeys keys_;
  LoopbackServer server_;
};

TEST_F(FlushTest, DrainsTheSpoolInBatchesByName) {
  auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
  RecordScans(*client, 250);
  // What each spool file holds, in name order: the order of the uploads.
  std::vector<std::string> by_name;
  for (const auto& name : SpoolNames(state_)) {
    model::Event event;
    ASSERT_TRUE(secure::ReadJSON((state_.path() / "pending" / name).string(), event).ok());
    by_name.push_back(event.detail);
  }

  const size_t totals[] = {100, 200, 250};
  for (size_t call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    Error err = client->Flush(Context());
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(server_.CountFor("/v1/events"), call + 1);
    const auto received = Received();
    ASSERT_EQ(received.size(), totals[call]);
    EXPECT_EQ(SpoolNames(state_).size(), 250 - totals[call]);
    for (size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].detail, by_name[i]) << i;
      EXPECT_EQ(received[i].device_id, client->config().device_id);
    }
  }
  // Nothing left: no further traffic.
  EXPECT_TRUE(client->Flush(Context()).ok());
  EXPECT_EQ(server_.CountFor("/v1/events"), 3u);
}

TEST_F(FlushTest, NoSpoolMeansNoTraffic) {
  auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
  EXPECT_TRUE(client->Flush(Context()).ok());
  EXPECT_TRUE(server_.served().empty());
  // An empty spool, or one with nothing to upload, is quiet too.
  state_.WriteFile("pending/notes.txt", "x");
  fs::create_directories(state_.path() / "pending" / "dir.json");
  EXPECT_TRUE(client->Flush(Context()).ok());
  EXPECT_TRUE(server_.served().empty());
}

TEST_F(FlushTest, OnlyJsonFilesAreSentAndRemoved) {
  auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
  ASSERT_TRUE(client->Event(model::Event{}).ok());
  ASSERT_TRUE(client->Event(model::Event{}).ok());
  state_.WriteFile("pending/notes.txt", "x");
  state_.WriteFile("pending/upper.JSON", "{}");
  fs::create_directories(state_.path() / "pending" / "dir.json");
  ASSERT_TRUE(client->Flush(Context()).ok());
  EXPECT_EQ(Received().size(), 2u);
  EXPECT_EQ(SpoolNames(state_), (std::vector<std::string>{"dir.json", "notes.txt", "upper.JSON"}));
}

// Flush reads and removes only the spool's own regular files: a spool that is a link to
// another directory is refused, and a link among the spool files is left alone.
TEST_F(FlushTest, LinksAreNeitherUploadedNorRemoved) {
  auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
  TempDir outside;
  model::Event event;
  event.type = "agent";
  event.detail = "outside";
  ASSERT_TRUE(secure::WriteJSON((outside.path() / "event.json").string(), event).ok());

  fs::create_directory_symlink(outside.path(), state_.path() / "pending");
  Error err = client->Flush(Context());
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.text().find("pending"), std::string::npos) << err.text();
  EXPECT_TRUE(fs::exists(outside.path() / "event.json"));
  EXPECT_TRUE(server_.served().empty());

  fs::remove(state_.path() / "pending");
  fs::create_directories(state_.path() / "pending");
  fs::create_symlink(outside.path() / "event.json", state_.path() / "pending" / "linked.json");
  ASSERT_TRUE(client->Event(model::Event{}).ok());
  err = client->Flush(Context());
  ASSERT_TRUE(err.ok()) << err.text();
  const auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].detail, "");
  EXPECT_EQ(SpoolNames(state_), std::vector<std::string>{"linked.json"});
  EXPECT_TRUE(fs::exists(outside.path() / "event.json"));
}

TEST_F(FlushTest, FailuresKeepTheSpool) {
  {
    SCOPED_TRACE("the server refuses");
    LoopbackServer::Options options;
    options.require_tokens = true;
    LoopbackServer strict(options);
    TempDir state;
    auto client = ClientFor(state.path().string(), strict.origin(), keys_.trust());
    ASSERT_TRUE(client->Event(model::Event{}).ok());
    EXPECT_EQ(client->Flush(Context()).text(), "server rejected /v1/events: HTTP 401");
    EXPECT_EQ(SpoolNames(state).size(), 1u);
  }
  for (const int status : {500, 503, 401, 403, 408, 429}) {
    SCOPED_TRACE("the server answers " + std::to_string(status) + ": a later attempt may succeed");
    LoopbackServer refusing;
    refusing.Route("/v1/events", [status](const tools::ServerRequest&) {
      return tools::ServerResponse::Problem(status, "not now");
    });
    TempDir state;
    auto client = ClientFor(state.path().string(), refusing.origin(), keys_.trust());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Event(model::Event{}).ok());
    FlushReport report;
    EXPECT_EQ(client->Flush(Context(), &report).text(),
              "server rejected /v1/events: HTTP " + std::to_string(status));
    EXPECT_EQ(SpoolNames(state).size(), 3u);
    EXPECT_EQ(refusing.CountFor("/v1/events"), 1u) << "the batch is not halved";
    EXPECT_TRUE(report.set_aside.empty());
    EXPECT_FALSE(fs::exists(state.path() / "events-set-aside"));
  }
  {
    SCOPED_TRACE("the server cannot be reached");
    TempDir state;
    auto client = ClientFor(state.path().string(), "http://127.0.0.1:9", keys_.trust());
    ASSERT_TRUE(client->Event(model::Event{}).ok());
    FlushReport report;
    EXPECT_FALSE(client->Flush(Context(), &report).ok());
    EXPECT_EQ(SpoolNames(state).size(), 1u);
    EXPECT_TRUE(report.set_aside.empty());
  }
}

// What no upload can carry is moved aside, with a note of why, and everything else flows:
// a spool file that cannot be decoded, and events the server refuses as malformed, found
// by halving the refused batch.
TEST_F(FlushTest, WhatCannotBeUploadedIsSetAsideAndTheRestFlows) {
  auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
  RecordScans(*client, 250);
  // Events the server refuses (a field beyond its limit, as an older agent could spool),
  // spread over the name order, and a file that is no event at all.
  const std::vector<std::string> refused = {"0000-too-long.json", "7fff-too-long.json", "ffff-too-long.json"};
  for (const auto& name : refused) {
    model::Event event;
    event.type = "network_block";
    event.detail = std::string(3000, 'x');
    ASSERT_TRUE(secure::WriteJSON((state_.path() / "pending" / name).string(), event).ok());
  }
  state_.WriteFile("pending/8000-broken.json", "{");

  FlushReport total;
  for (int call = 0; call < 4 && !SpoolNames(state_).empty(); ++call) {
    SCOPED_TRACE(call);
    FlushReport report;
    Error err = client->Flush(Context(), &report);
    ASSERT_TRUE(err.ok()) << err.text();
    total.uploaded += report.uploaded;
    total.set_aside.insert(total.set_aside.end(), report.set_aside.begin(), report.set_aside.end());
  }
  EXPECT_TRUE(SpoolNames(state_).empty());
  EXPECT_EQ(total.uploaded, 250u);
  std::set<std::string> details;
  for (const auto& event : Received()) details.insert(event.detail);
  EXPECT_EQ(details.size(), 250u);
  EXPECT_EQ(details.count(std::string(3000, 'x')), 0u);

  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(state_.path() / "events-set-aside")) {
    aside.push_back(entry.path().filename().string());
  }
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"0000-too-long.json", "7fff-too-long.json", "8000-broken.json",
                                             "ffff-too-long.json"}));
  const std::set<std::string> notes(total.set_aside.begin(), total.set_aside.end());
  EXPECT_EQ(notes,
            (std::set<std::string>{
                "pending/0000-too-long.json moved to events-set-aside: server rejected /v1/events: HTTP 400",
                "pending/7fff-too-long.json moved to events-set-aside: server rejected /v1/events: HTTP 400",
                "pending/8000-broken.json moved to events-set-aside: unexpected end of JSON input",
                "pending/ffff-too-long.json moved to events-set-aside: server rejected /v1/events: HTTP 400",
            }));
}

// The set-aside directory is bounded like the spool: past its bound a refused file goes,
// its event being in the local journal still.
TEST_F(FlushTest, TheSetAsideDirectoryIsBounded) {
  auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
  for (size_t i = 0; i < kMaxSetAsideEntries; ++i)
    state_.WriteFile("events-set-aside/old-" + std::to_string(i), "x");
  state_.WriteFile("pending/broken.json", "{");
  ASSERT_TRUE(client->Event(model::Event{}).ok());
  FlushReport report;
  ASSERT_TRUE(client->Flush(Context(), &report).ok());
  EXPECT_EQ(report.set_aside,
            std::vector<std::string>{
                "pending/broken.json removed, events-set-aside is full: unexpected end of JSON input"});
  EXPECT_TRUE(SpoolNames(state_).empty());
  EXPECT_EQ(Received().size(), 1u);
  size_t held = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(state_.path() / "events-set-aside"))
    ++held;
  EXPECT_EQ(held, kMaxSetAsideEntries);
}

// Moving aside never goes through a link put in the set-aside directory's place, and a
// name set aside before keeps its file.
TEST_F(FlushTest, SetAsideNeitherFollowsLinksNorReplaces) {
  auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
  TempDir outside;
  fs::create_directory_symlink(outside.path(), state_.path() / "events-set-aside");
  state_.WriteFile("pending/broken.json", "{");
  Error err = client->Flush(Context());
  EXPECT_NE(err.text().find("events-set-aside"), std::string::npos) << err.text();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(SpoolNames(state_), std::vector<std::string>{"broken.json"});

  fs::remove(state_.path() / "events-set-aside");
  state_.WriteFile("events-set-aside/broken.json", "the first");
  FlushReport report;
  ASSERT_TRUE(client->Flush(Context(), &report).ok());
  EXPECT_EQ(report.set_aside, std::vector<std::string>{"pending/broken.json removed, events-set-aside holds "
                                                       "that name already: unexpected end of JSON input"});
  EXPECT_TRUE(SpoolNames(state_).empty());
  std::ifstream kept(state_.path() / "events-set-aside" / "broken.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the first");
}

// A flood of the proxy's refusals never keeps another kind waiting: detections and
// tampering go first in every batch, refusals last.
TEST_F(FlushTest, DetectionsGoFirstAndRefusalsLast) {
  auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
  const auto record = [&](std::string type, std::string detail) {
    model::Event event;
    event.type = std::move(type);
    event.detail = std::move(detail);
    ASSERT_TRUE(client->Event(event).ok());
  };
  for (int i = 0; i < 300; ++i) record("network_block", "refused " + std::to_string(i));
  for (int i = 0; i < 40; ++i) record("scan_finished", "info " + std::to_string(i));
  record("detection", "found");
  record("tamper", "changed");
  ASSERT_TRUE(client->Flush(Context()).ok());
  const auto received = Received();
  ASSERT_EQ(received.size(), 100u);
  std::set<std::string> first_two{received[0].type, received[1].type};
  EXPECT_EQ(first_two, (std::set<std::string>{"detection", "tamper"}));
  for (size_t i = 2; i < 42; ++i) EXPECT_EQ(received[i].type, "scan_finished") << i;
  for (size_t i = 42; i < 100; ++i) EXPECT_EQ(received[i].type, "network_block") << i;
}

// 100,000 refusals at the rate one local program reaches (1,780 a second) and then one
// detection: the detection goes out with the next upload, and after an hour more of the
// same flood (over a thousand destinations) it is still in the device's journal, which
// has grown by far less than a rotation, while every refusal is counted in some event.
TEST_F(FlushTest, AFloodOfRefusalsLeavesTheDetectionInTheJournalAndTheUpload) {
  testing::SettableClock clock(Time::FromUnix(1'800'000'000, 0, 0));
  ClientOptions options;
  options.clock = clock.AsFunction();
  auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust(), "", options);
  // Both clocks move together: the events' times and the digest's windows.
  const auto advance = [&](std::chrono::nanoseconds by) { clock.Set(clock.Get().Add(by)); };
  state::RefusalDigest refusals(
      [&](const model::EventKind& kind, const std::string& detail) {
        model::Event event = model::EventOf(kind, detail);
        event.time = client->Now();
        Error err = client->Event(event);
        return err.Is(ErrSpoolFull()) ? Error() : err;  // journaled all the same
      },
      [&] { return clock.Get(); });
  const auto heartbeat = [&] {
    ASSERT_TRUE(refusals.CloseEnded().ok());
    Error err = client->Flush(Context());
    ASSERT_TRUE(err.ok()) << err.text();
  };
  const auto flood = [&](int count, int destinations) {
    const auto step = std::chrono::nanoseconds(1'000'000'000 / 1780);
    for (int i = 0; i < count; ++i) {
      const std::string detail =
          "h" + std::to_string(i % destinations) + ".blocked.example: blocked domain or IP";
      ASSERT_TRUE(refusals.Refused(detail).ok());
      advance(step);
    }
  };
  uint64_t refused = 0;
  flood(100'000, 1);
  refused += 100'000;

  model::Event detection;
  detection.type = "detection";
  detection.action = "reported";
  detection.name = "Demo.Pattern";
  detection.path = "/home/user/found.exe";
  ASSERT_TRUE(client->Event(detection).ok());
  const size_t before = server_.CountFor("/v1/events");
  heartbeat();
  ASSERT_EQ(server_.CountFor("/v1/events"), before + 1);
  const auto received = Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front().type, "detection") << "first in the next upload";

  // An hour more, one heartbeat a minute; each minute's refusals spread over 1,200
  // destinations (the counting per minute does not depend on how many there are).
  for (int minute = 0; minute < 60; ++minute) {
    SCOPED_TRACE(minute);
    flood(2'400, 1'200);
    refused += 2'400;
    advance(std::chrono::seconds(60) - std::chrono::nanoseconds(2'400LL * (1'000'000'000 / 1780)));
    heartbeat();
  }
  ASSERT_TRUE(refusals.CloseAll().ok());

  const fs::path journal = state_.path() / "events.ndjson";
  EXPECT_FALSE(fs::exists(state_.path() / "events.ndjson.1")) << "the journal was rotated";
  EXPECT_LT(fs::file_size(journal), 2'000'000u);
  uint64_t counted = 0;
  bool found = false;
  for (const auto& line : Lines(journal)) {
    const model::Event event = Decoded(line);
    if (event.type == "detection" && event.path == detection.path) found = true;
    if (event.type != "network_block") continue;
    if (event.action == "blocked") {
      ++counted;
    } else {
      EXPECT_EQ(event.action, "repeated");
      counted += std::stoull(event.detail.substr(0, event.detail.find(' ')));
    }
  }
  EXPECT_TRUE(found) << "the detection is gone from the journal";
  EXPECT_EQ(counted, refused);
}

}  // namespace
}  // namespace kesto::client
