// The digest of the proxy's refusals: what it records at once, what it counts, and that
// every refusal is in some count.

#include "state/refusals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "state/events.h"

namespace kesto::state {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  std::string action, detail;
  bool operator==(const Recorded&) const = default;
};

void PrintTo(const Recorded& r, std::ostream* os) { *os << r.action << " | " << r.detail; }

// A digest on a clock the test moves, recording into a list.
class DigestTest : public ::testing::Test {
 protected:
  RefusalDigest Make(RefusalDigest::Limits limits = {}) {
    return RefusalDigest(
        [this](const model::EventKind& kind, const std::string& detail) {
          EXPECT_EQ(kind.type, "network_block");
          recorded_.push_back(Recorded{std::string(kind.action), detail});
          return Error();
        },
        [this] { return now_; }, limits);
  }

  // The refusals that the recorded events account for: one per "blocked", n per "repeated".
  uint64_t Counted() const {
    uint64_t total = 0;
    for (const Recorded& r : recorded_) {
      total += r.action == "blocked" ? 1 : std::stoull(r.detail.substr(0, r.detail.find(' ')));
    }
    return total;
  }

  Time now_ = Time::FromUnix(1'800'000'000, 0, 0);
  std::vector<Recorded> recorded_;
};

TEST_F(DigestTest, FirstRefusalAtOnceRepeatsCountedWhenTheWindowEnds) {
  RefusalDigest digest = Make();
  ASSERT_TRUE(digest.Refused("a.example: blocked domain or IP").ok());
  EXPECT_EQ(recorded_, (std::vector<Recorded>{{"blocked", "a.example: blocked domain or IP"}}));
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(digest.Refused("a.example: blocked domain or IP").ok());
  ASSERT_TRUE(digest.Refused("b.example: port not allowed").ok());
  EXPECT_EQ(recorded_.size(), 2u);

  // Within the window nothing more; once it has ended, one count per repeated destination.
  now_ = now_.Add(59s);
  ASSERT_TRUE(digest.CloseEnded().ok());
  EXPECT_EQ(recorded_.size(), 2u);
  now_ = now_.Add(1s);
  ASSERT_TRUE(digest.CloseEnded().ok());
  EXPECT_EQ(recorded_,
            (std::vector<Recorded>{{"blocked", "a.example: blocked domain or IP"},
                                   {"blocked", "b.example: port not allowed"},
                                   {"repeated", "999 more within 1m0s: a.example: blocked domain or IP"}}));
  EXPECT_EQ(Counted(), 1001u);

  // A new window records the destination at once again.
  ASSERT_TRUE(digest.Refused("a.example: blocked domain or IP").ok());
  EXPECT_EQ(recorded_.back(), (Recorded{"blocked", "a.example: blocked domain or IP"}));
  ASSERT_TRUE(digest.CloseAll().ok());
  EXPECT_EQ(recorded_.size(), 4u) << "no repeats, no count";
}

TEST_F(DigestTest, DestinationsBeyondTheLimitAreCountedTogether) {
  RefusalDigest digest = Make(RefusalDigest::Limits{10s, 3});
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(digest.Refused("h" + std::to_string(i) + ".example: r").ok());
  EXPECT_EQ(recorded_.size(), 3u);
  // The next refusal after the window records the counts first, then itself.
  now_ = now_.Add(10s);
  ASSERT_TRUE(digest.Refused("h0.example: r").ok());
  EXPECT_EQ(recorded_, (std::vector<Recorded>{{"blocked", "h0.example: r"},
                                              {"blocked", "h1.example: r"},
                                              {"blocked", "h2.example: r"},
                                              {"repeated", "4997 more within 10s: other destinations"},
                                              {"blocked", "h0.example: r"}}));
  EXPECT_EQ(Counted(), 5001u);
}

TEST_F(DigestTest, ALongDestinationKeepsItsCount) {
  RefusalDigest digest = Make();
  const std::string detail = std::string(3000, 'h') + ": blocked domain or IP";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(digest.Refused(detail).ok());
  ASSERT_TRUE(digest.CloseAll().ok());
  ASSERT_EQ(recorded_.size(), 2u);
  EXPECT_EQ(recorded_[0].detail, std::string(kMaxEventDetail, 'h'));
  EXPECT_LE(recorded_[1].detail.size(), kMaxEventDetail);
  EXPECT_TRUE(recorded_[1].detail.starts_with("2 more within 1m0s: hhh"))
      << recorded_[1].detail.substr(0, 40);
}

TEST_F(DigestTest, ARecordingErrorIsReturnedAndTheCountStillClosed) {
  int calls = 0;
  RefusalDigest digest(
      [&calls](const model::EventKind&, const std::string&) {
        ++calls;
        return Error::Message("disk full");
      },
      [this] { return now_; });
  EXPECT_EQ(digest.Refused("a: r").text(), "disk full");
  EXPECT_TRUE(digest.Refused("a: r").ok()) << "a repeat records nothing";
  EXPECT_EQ(digest.CloseAll().text(), "disk full");
  EXPECT_TRUE(digest.CloseAll().ok()) << "nothing held any more";
  EXPECT_EQ(calls, 2);
}

// Refusals from many proxy workers at once, a periodic close beside them: every one is
// counted exactly once.
TEST_F(DigestTest, ConcurrentRefusalsAreEachCountedOnce) {
  std::mutex mu;
  uint64_t counted = 0;
  std::atomic<int64_t> clock{0};
  RefusalDigest digest(
      [&](const model::EventKind& kind, const std::string& detail) {
        std::lock_guard lock(mu);
        counted += kind.action == "blocked" ? 1 : std::stoull(detail.substr(0, detail.find(' ')));
        return Error();
      },
      [&clock] { return Time::FromUnix(clock.load(), 0, 0); }, RefusalDigest::Limits{1s, 4});
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&digest, w] {
      for (int i = 0; i < 2000; ++i)
        static_cast<void>(digest.Refused("h" + std::to_string((w * i) % 7) + ": r"));
    });
  }
  std::thread ticker([&] {
    for (int i = 0; i < 50; ++i) {
      clock.fetch_add(1);
      static_cast<void>(digest.CloseEnded());
      std::this_thread::yield();
    }
  });
  for (auto& worker : workers) worker.join();
  ticker.join();
  ASSERT_TRUE(digest.CloseAll().ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(counted, 8u * 2000u);
}

}  // namespace
}  // namespace kesto::state
