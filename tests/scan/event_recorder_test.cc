#include "scan/internal/event_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace kesto::scan {
namespace {

model::Event Numbered(int n) {
  model::Event event;
  event.type = "detection";
  event.path = "file-" + std::to_string(n);
  return event;
}

TEST(EventRecorder, RecordsInOrderAndReportsEachFailureOnce) {
  std::mutex mu;
  std::vector<std::string> recorded;
  std::vector<Error> failures;
  {
    EventRecorder recorder([&](const model::Event& event) {
      std::lock_guard lock(mu);
      recorded.push_back(event.path);
      return event.path == "file-3" || event.path == "file-7"
                 ? Error::Message("journal full at " + event.path)
                 : Error();
    });
    for (int i = 0; i < 10; ++i) recorder.Add(Numbered(i));
    failures = recorder.Drain();
    EXPECT_TRUE(recorder.Drain().empty());
    EXPECT_TRUE(recorder.TakeFailures().empty());
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("file-" + std::to_string(i));
  EXPECT_EQ(recorded, expected);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].text(), "journal full at file-3");
  EXPECT_EQ(failures[1].text(), "journal full at file-7");
}

// However the run ends, what was handed in is recorded before the recorder goes away, and
// a slow recording holds the walk back once the bound is reached instead of queueing
// without limit.
TEST(EventRecorder, PendingEventsAreBoundedAndNeverLost) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> recorded{0};
  std::atomic<int> added{0};
  std::future<void> producer;
  {
    EventRecorder recorder(
        [&](const model::Event&) {
          released.wait();
          ++recorded;
          return Error();
        },
        2);
    producer = std::async(std::launch::async, [&] {
      for (int i = 0; i < 6; ++i) {
        recorder.Add(Numbered(i));
        ++added;
      }
    });
    // One event is being recorded (and waits), two wait in line: the fourth Add blocks.
    EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(added.load(), 3);
    EXPECT_EQ(recorded.load(), 0);
    release.set_value();
    producer.wait();
  }  // destroyed without Drain
  EXPECT_EQ(recorded.load(), 6);
}

}  // namespace
}  // namespace kesto::scan
