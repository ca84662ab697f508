#include "scan/internal/event_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <span>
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
    EventRecorder recorder([&](std::span<const model::Event> events) {
      std::lock_guard lock(mu);
      std::vector<Error> results;
      for (const model::Event& event : events) {
        recorded.push_back(event.path);
        results.push_back(event.path == "file-3" || event.path == "file-7"
                              ? Error::Message("journal full at " + event.path)
                              : Error());
      }
      return results;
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
  std::promise<void> begun;
  std::once_flag begun_once;
  std::atomic<int> recorded{0};
  std::atomic<int> added{0};
  std::future<void> producer;
  {
    EventRecorder recorder(
        [&](std::span<const model::Event> events) {
          std::call_once(begun_once, [&] { begun.set_value(); });
          released.wait();
          recorded += static_cast<int>(events.size());
          return std::vector<Error>(events.size());
        },
        2);
    // The first event alone is being recorded before the others come, so that what waits
    // behind it is known.
    recorder.Add(Numbered(0));
    ++added;
    begun.get_future().wait();
    producer = std::async(std::launch::async, [&] {
      for (int i = 1; i < 6; ++i) {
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

// The events that arrive while a batch is being recorded go together as the next batch,
// in the order they were added.
TEST(EventRecorder, EventsWaitingTogetherAreRecordedAsOneBatch) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> begun;
  std::once_flag begun_once;
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;
  std::vector<Error> failures;
  {
    EventRecorder recorder([&](std::span<const model::Event> events) {
      std::call_once(begun_once, [&] { begun.set_value(); });
      released.wait();
      std::lock_guard lock(mu);
      std::vector<std::string>& batch = batches.emplace_back();
      std::vector<Error> results;
      for (const model::Event& event : events) {
        batch.push_back(event.path);
        results.push_back(event.path == "file-2" ? Error::Message("spool full at " + event.path) : Error());
      }
      return results;
    });
    recorder.Add(Numbered(0));
    begun.get_future().wait();
    for (int i = 1; i < 5; ++i) recorder.Add(Numbered(i));
    release.set_value();
    failures = recorder.Drain();
  }
  const std::vector<std::vector<std::string>> expected = {{"file-0"},
                                                          {"file-1", "file-2", "file-3", "file-4"}};
  EXPECT_EQ(batches, expected);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].text(), "spool full at file-2");
}

}  // namespace
}  // namespace kesto::scan
