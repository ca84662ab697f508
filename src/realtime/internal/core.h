#pragma once
// The platform-neutral part of the watcher: which paths are watched, the queue and the
// scanner of written files, the judgement of a program about to run, the counters, and
// the reporter thread through which every event reaches the sinks. The platform's event
// source (internal/source.h) calls it from its own threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/context.h"
#include "platform/file.h"
#include "realtime/internal/rate_limit.h"
#include "realtime/internal/write_queue.h"
#include "realtime/realtime.h"

namespace kesto::realtime {

// The outcome of looking at a program about to run, before anything is recorded: the
// source decides whether it was this outcome or its own deadline that answered.
struct Judgement {
  bool deny = false;
  Verdict verdict;  // name set when detected
  Error error;      // the scan, or the ClamAV daemon, failed (the program is allowed)
};

class Core {
 public:
  Core(Options options, std::shared_ptr<const engine::Engine> engine, Sinks sinks, Seams seams);
  ~Core();  // Stop()
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Options& options() const { return options_; }
  const Seams& seams() const { return seams_; }

  // Whether path (absolute) lies under a root, outside the state directory and is not
  // excluded. Any thread.
  bool Watched(std::string_view path) const;

  // A file under a root was written; queued for its scan. Any thread; never blocks on a scan.
  void Written(std::string path);
  // The kernel lost events (its queue overflowed): counted as dropped.
  void LostEvents();

  // The remembered verdict for a program's file state, if any.
  std::optional<Judgement> Remembered(const std::string& path, const platform::FileInfo& state);
  // Scans an open program file under ctx (the deadline) and, when the engine finds it
  // clean and a ClamAV daemon is configured, asks the daemon within what remains of ctx
  // (calling asking_daemon first); remembers the verdict unless something failed.
  Judgement Judge(const Context& ctx, const std::string& path, platform::File& file,
                  const platform::FileInfo& state, const std::function<void()>& asking_daemon = {});
  // The judgement answered the program: counts it and records what it calls for (a
  // refusal, and with quarantine the program's move into the vault, on the reporter).
  void Answered(const std::string& path, const Judgement& judgement);
  // The deadline answered "allow" before any judgement; daemon: while the ClamAV daemon
  // was being asked.
  void Overran(const std::string& path, bool daemon = false);

  void SetBlocking(bool blocking) { blocking_.store(blocking); }
  void SetEngine(std::shared_ptr<const engine::Engine> engine, std::shared_ptr<VerdictStore> verdicts);
  Counters counters() const;

  // Any thread: one event for the sinks, recorded on the reporter thread.
  void Note(const model::EventKind& kind, std::string detail);

  // The scanner and the reporter.
  void StartThreads();
  // Closes the queue, stops the scanner (its scan in progress is cancelled) and the
  // reporter after it has delivered what was handed to it.
  void Stop();

 private:
  // The engine and the verdicts of its rules, taken together.
  struct Rules {
    std::shared_ptr<const engine::Engine> engine;
    std::shared_ptr<VerdictStore> verdicts;  // thread-safe by its own contract
  };
  // A refused program to move into the vault, on the reporter's thread: a Put takes far
  // longer than a program may wait.
  struct Quarantine {
    std::string path;
    std::string name;
    std::string sha256;
  };
  using Report = std::variant<model::Event, std::pair<model::EventKind, std::string>, Quarantine>;

  Rules Current() const;
  const Clock& clock() const { return seams_.clock != nullptr ? *seams_.clock : SystemClock(); }
  // Why a program ran without a verdict when its deadline passed.
  std::string OverrunText(bool daemon) const;
  Result<std::string> AskDaemon(const Context& ctx, const std::string& path, const platform::FileInfo& state);
  void ScanLoop();
  void ReportLoop();
  void Deliver(Report& item);
  void Post(Report item);
  void ScanWritten(const std::string& path);
  // Records a written file that could not be scanned, within the rate limit; called by the
  // scanner for every file it takes (error empty: none), so that the count of a storm
  // that has ended is said without waiting for the next failure.
  void ScanFailed(const std::string& path, const Error& error);
  // The vault of the state directory.
  std::string Vault() const;
  // The detection event of a file moved into the vault, for the scanner of written files
  // and for a refused program (on the reporter). Both can meet the same file: a program
  // run before its written copy's turn came is refused, and the scanner then finds it
  // too, or the other way round. The second move would find the file gone into the vault
  // and report a failure; it reports the first one's item instead, as long as nothing
  // has been put under the name since.
  model::Event QuarantineDetection(const std::string& path, std::string_view name, std::string_view sha256);

  const Options options_;
  const Sinks sinks_;
  const Seams seams_;
  std::string state_prefix_;  // the state directory with its separator
  Context ctx_;               // ends at Stop: cancels the scan in progress
  CancelScope cancel_;

  mutable std::mutex engine_mu_;
  Rules rules_;  // guarded by engine_mu_

  WriteQueue queue_;
  RateLimit scan_errors_;  // the scanner's own; after it has stopped, Stop's

  std::atomic<bool> on_{false};
  std::atomic<bool> blocking_{false};
  std::atomic<uint64_t> scanned_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> dropped_{0};

  // The reporter's queue; every member guarded by report_mu_.
  std::mutex report_mu_;
  std::condition_variable report_cv_;
  std::deque<Report> reports_;
  uint64_t dropped_reported_ = 0;
  std::string last_dropped_;
  bool report_stop_ = false;
  uint64_t reports_lost_ = 0;  // events beyond the reporter's bound, said in the next one

  // This watcher's last moves into the vault, newest last, at most kRecentQuarantines;
  // guarded by quarantine_mu_, which is held across each move so that the scanner and the
  // reporter never move the same file at once.
  struct Quarantined {
    std::string path;
    std::string sha256;
    std::string item;  // the vault's ID of the item
  };
  static constexpr size_t kRecentQuarantines = 64;
  std::mutex quarantine_mu_;
  std::deque<Quarantined> quarantined_;

  bool stopped_ = false;  // Stop's caller only
  std::thread scanner_;   // owned; joined by Stop
  std::thread reporter_;  // owned; joined by Stop, after the scanner
};

}  // namespace kesto::realtime
