#pragma once
// Real-time protection: the files under the watched roots are scanned when they have been
// written, and, where the platform lets a program wait before it runs (Linux, fanotify),
// detected programs are refused before they start.
//
// Linux: fanotify marks the file systems that hold the roots (a group of the content class
// for programs, a notification group for written files); events for files outside every
// root, excluded ones and the agent's own are answered or dropped at once. A file closed after writing goes
// to a bounded queue and is scanned at idle priority, as a scheduled scan would (events, quarantine). A
// program about to run waits for a verdict: the remembered one when the file is unchanged, else a scan
// bounded by the execution deadline; past the deadline, or on any error, it runs, and an event says why.
// Stopping answers every waiting program at once. Windows: each root is watched for changes (recursively); a
// file is scanned once it has been left alone for the settling time. Programs are never held: that takes a
// driver.
//
// Threads, all owned by the Watcher and joined by Stop: the platform's event readers (on
// Linux also the execution judges), the scanner of written files and the reporter that
// records events, so that no journal write ever delays an answer to a waiting program.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "engine/engine.h"
#include "model/events.h"
#include "model/records.h"
#include "realtime/verdicts.h"

namespace kesto::realtime {

// Whether an absolute path is left out of real-time protection. Called from the event
// reader for every event under a root, so it must be quick and thread-safe.
using Excluded = std::function<bool(std::string_view absolute_path)>;

// What the status line shows; a snapshot, counted since the watcher started.
struct Counters {
  bool on = false;        // files are being watched
  bool blocking = false;  // programs wait for a verdict before they run
  uint64_t scanned = 0;   // written files and programs the engine examined in full
  uint64_t refused = 0;   // executions refused
  uint64_t dropped = 0;   // written files left unscanned: queue full, or the kernel's queue overflowed
};

// The status line's part: "real-time protection on; 12 scanned, 1 refused, 0 dropped", with
// ", programs not held" after "on" where they cannot be; "real-time protection off" when not
// watching.
std::string StatusText(const Counters& counters);

struct Options {
  std::vector<std::string> roots;  // absolute; at least one
  std::string state_dir;           // absolute; never watched, as no scan enters it
  bool quarantine = false;         // quarantine detected written files and refused programs
  // Also ask this ClamAV daemon, about written files and about programs that the engine
  // found clean (within what remains of their deadline); empty: none.
  std::string clamd;
  Excluded excluded;  // empty: nothing excluded
  // Verdicts of programs for the engine Start is given; nullptr: a MemoryVerdicts of its own.
  std::shared_ptr<VerdictStore> verdicts;
  // How long a program may wait for the verdict on a file it wants to run: a scan of a
  // few MiB takes milliseconds, the largest file the engine reads (64 MiB) a few tenths of a
  // second on a busy disk; a second bounds the worst wait a person notices while never
  // cutting an ordinary scan short.
  std::chrono::milliseconds exec_deadline{1000};
  size_t queue_capacity = 4096;                            // written files waiting for their scan
  std::chrono::milliseconds settle{2000};                  // Windows: quiet time before a file is scanned
  std::chrono::milliseconds drop_report_interval{10'000};  // at most one "dropped" event per interval
  // Written files that could not be scanned: at most scan_errors_recorded "scan_failed"
  // events per scan_errors_interval, the rest counted and said in one event when the
  // interval is over, so that a storm of failures cannot flood the journal.
  size_t scan_errors_recorded = 10;
  std::chrono::milliseconds scan_errors_interval{60'000};
};

// Where the watcher's outcomes go. Called from the watcher's reporter thread only, one
// at a time; they may block (a journal write).
struct Sinks {
  // A detection, as a scan run records it: type "detection", path, name, sha256, and the
  // action "reported", "quarantined", "quarantine_failed" or "blocked" (a refused program).
  // A refused program is reported first, its quarantine (with --quarantine) after it: a
  // second detection event of the same path, "quarantined" or "quarantine_failed".
  std::function<void(const model::Event& event)> detection;
  // Everything else, as the agent reports it: a kind of type "realtime" (model/events.h).
  std::function<void(const model::EventKind& kind, std::string_view detail)> note;
};

// The operating system's calls, for tests that make them fail; empty members are the
// system's own. Linux only.
struct SystemCalls {
  std::function<int(unsigned flags, unsigned event_flags)> fanotify_init;
  std::function<int(int fd, unsigned flags, uint64_t mask, const char* path)> fanotify_mark;
};

struct Seams {
  SystemCalls calls;
  // Called by an execution's judge just before its scan (a test holds it past the deadline).
  std::function<void(const std::string& path)> before_exec_scan;
  // Scanner thread at idle priority; tests of the queue's order may keep it normal.
  bool idle_priority = true;
  // The wall time against which a file's change time is judged settled enough to remember
  // its verdict, and the steady time of the scan errors' rate limit; nullptr: the system's.
  // Must outlive the watcher.
  const Clock* clock = nullptr;
};

class Watcher {
 public:
  struct Impl;
  // Starts watching options.roots with engine. Where the platform can watch but cannot
  // hold programs (no permission events, no privilege), it starts without blocking and
  // notes why once. Fails only when nothing at all can be watched.
  static Result<std::unique_ptr<Watcher>> Start(Options options, std::shared_ptr<const engine::Engine> engine,
                                                Sinks sinks, Seams seams = {});
  explicit Watcher(std::unique_ptr<Impl> impl);
  ~Watcher();  // Stop()
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // New definitions: later scans use engine, and later lookups verdicts (a store made for
  // engine's rules); without one, the verdicts remembered so far are forgotten.
  void SetEngine(std::shared_ptr<const engine::Engine> engine,
                 std::shared_ptr<VerdictStore> verdicts = nullptr);
  Counters counters() const;
  // Answers every waiting program ("allow"), stops watching, and joins every thread once
  // the events handed to the sinks have been delivered. Idempotent.
  void Stop();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesto::realtime
