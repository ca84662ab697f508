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
#include "journal_files.h"
#include "support/loopback_server.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::client {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::TempDir;

class FlushTest : public ::testing::Test {
 protected:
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
  for (int i = 0; i < 250; ++i) {
    model::Event event;
    event.type = "scan_finished";
    event.detail = std::to_string(i);
    ASSERT_TRUE(client->Event(event).ok());
  }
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
  {
    SCOPED_TRACE("a spool file is malformed: nothing is sent");
    auto client = ClientFor(state_.path().string(), server_.origin(), keys_.trust());
    ASSERT_TRUE(client->Event(model::Event{}).ok());
    state_.WriteFile("pending/0000-broken.json", "{");
    EXPECT_EQ(client->Flush(Context()).text(), "unexpected end of JSON input");
    EXPECT_EQ(SpoolNames(state_).size(), 2u);
    EXPECT_TRUE(server_.served().empty());
  }
}

}  // namespace
}  // namespace kesto::client
