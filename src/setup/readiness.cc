#include "setup/readiness.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "model/events.h"
#include "model/records.h"
#include "secure/files.h"

namespace kesto::setup {

const Error& ErrNotReady() {
  static const Error error = Error::Sentinel(
      "готовность службы Kesto не подтверждена: посмотрите events.ndjson в каталоге данных и повторите "
      "настройку после исправления ошибки");
  return error;
}

bool JournalShowsStarted(const std::string& path, const Time& mark) {
  // Without following a link and without blocking on a FIFO, like every journal access.
  auto opened = secure::OpenReadWithInfo(path);
  if (!opened.ok() || !opened->info.regular) return false;
  platform::File& file = opened->file;
  const int64_t size = opened->info.size;
  if (size > kJournalTailBytes && !file.Seek(size - kJournalTailBytes).ok()) return false;
  // The journal may grow while it is read: never more than the tail's size.
  std::string tail(static_cast<size_t>(std::min(size, kJournalTailBytes)), '\0');
  auto read = file.ReadFull(tail.data(), tail.size());
  if (!read.ok()) return false;
  tail.resize(*read);

  std::string_view rest = tail;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    model::Event event;
    if (line.empty() || !json::Decode(line, event).ok()) continue;
    if (model::Is(event, model::events::kAgentStarted) && event.time >= mark) return true;
  }
  return false;
}

Error WaitAgentStarted(const Context& ctx, const Clock& clock, const std::string& journal, const Time& mark) {
  using Steady = Clock::Steady;
  // The wait ends early with ctx: its end is told through mu and cv, which clock wakes too.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu
  const ClockWatch watch = clock.Watch(mu, cv);
  const DoneSubscription done = ctx.OnDone([&mu, &cv, &ended] {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  });
  const Steady::time_point started = clock.SteadyNow();
  const Steady::time_point give_up =
      started + std::chrono::duration_cast<Steady::duration>(kReadinessTimeout);
  const auto tick = std::chrono::duration_cast<Steady::duration>(kReadinessTick);
  Steady::time_point next_look = started + tick;
  for (;;) {
    const Steady::time_point wake = std::min(next_look, give_up);
    {
      std::unique_lock lock(mu);
      if (clock.WaitUntil(lock, cv, wake, [&ended] { return ended; })) return ctx.Err();
    }
    if (clock.SteadyNow() >= give_up && wake == give_up) return ErrNotReady();
    if (JournalShowsStarted(journal, mark)) return Error();
    next_look += tick;
  }
}

}  // namespace kesto::setup
