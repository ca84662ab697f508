#pragma once
// The scan run: examines the files under the paths that an administrator named, never a
// whole disk by itself and never the agent's own state directory. It loads the cached
// definitions (expired ones too), builds the signature engine, walks each path without
// following links, scans each file with the engine and, when configured, the ClamAV
// daemon, quarantines detections when asked, writes one JSON record per notable file,
// records a detection event per detection and a scan_finished event at the end.
//
// A run owns its state; the client may serve other workers meanwhile. The engine scans
// several files at a time ahead of the run (engine::ScanQueue, options.workers), and for
// a run that is not in the background the walk lists directories ahead on other threads
// (scan/internal/walk.h); everything after it (daemon, vault, records, events) happens
// one file after the other, in walk order.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "client/client.h"
#include "engine/clamd.h"
#include "engine/verdict_cache.h"
#include "platform/file_system.h"
#include "quarantine/vault.h"

namespace kesto::scan {

// The state directory's subdirectory where the verdicts are kept between runs (those of
// the decoded definitions and the compiled patterns: scan/definitions_cache.h); rebuilt
// whenever missing or damaged.
inline constexpr std::string_view kVerdictCacheDir = engine::kVerdictCacheDir;

struct ScanOptions {
  std::vector<std::string> paths;  // the explicit roots; at least one
  bool quarantine = false;         // move detected files into the vault
  std::string clamd;               // ClamAV daemon address; empty: no daemon
  // Absolute paths and patterns left out (platform/exclusion.h): neither opened nor
  // entered, and no record.
  std::vector<std::string> excludes;
  // Files scanned at once; 0: one per core (engine::DefaultScanWorkers).
  size_t workers = 0;
  // The run's file workers at idle CPU and I/O priority, no file shared between threads
  // (the agent's scheduled scans); the calling thread's own priority is the caller's.
  bool background = false;
  std::ostream* output = nullptr;   // where the per-file records go; nullptr: discarded
  std::ostream* notices = nullptr;  // notes for the operator (standard error); nullptr: discarded
};

struct ScanSummary {
  int64_t files = 0;        // files that the engine examined in full
  int64_t detections = 0;   // files reported as detected
  int64_t quarantined = 0;  // detected files moved into the vault
  int64_t skipped = 0;      // files the engine skipped (not regular, or over 64 MiB)
  int64_t errors = 0;       // failures counted during the run
  uint64_t definitions_sequence = 0;
  bool definitions_expired = false;
  std::string duration;  // elapsed time of the walk; empty when the run ended early
};

constexpr auto JsonFields(const ScanSummary*) {
  return std::tuple{json::Field{"files", &ScanSummary::files},
                    json::Field{"detections", &ScanSummary::detections},
                    json::Field{"quarantined", &ScanSummary::quarantined},
                    json::Field{"skipped", &ScanSummary::skipped},
                    json::Field{"errors", &ScanSummary::errors},
                    json::Field{"definitions_sequence", &ScanSummary::definitions_sequence},
                    json::Field{"definitions_expired", &ScanSummary::definitions_expired},
                    json::Field{"duration", &ScanSummary::duration}};
}

// Where tests reach into a run; production passes none.
struct ScanSeams {
  platform::FileSystem* file_system = nullptr;  // null: platform::SystemFileSystem()
  quarantine::Seams vault;
  engine::ClamdTimeouts clamd;
  engine::VerdictCache::Options verdicts;  // the verdict cache's clock and bound
};

// Runs one scan for client's state directory. A directory on a pseudo file system
// (platform/mounts.h) gets one skipped record, counted in skipped, and is not entered;
// other file systems mounted below a root are walked like its own.
// Without a ClamAV daemon, the engine's verdicts are kept in the state directory
// (engine/verdict_cache.h): a file unchanged since a run with the same rules is not read
// again, and gets the same records, events and quarantine as if it had been. With a
// daemon every file is read as before, since the daemon has to read it anyway. summary gets the counts; on an
// error it holds the counts reached so far with an empty duration, except after a failure to record the
// closing event, where it is complete. A full upload spool (state::ErrSpoolFull) is no failure of the run:
// its events are in the local journal all the same. It is said once on options.notices, with no record and no
// error counted, and the run goes on. Errors: "at least one explicit scan path required", an exclusion's
// parse error, the definitions' or the engine's error, a path that cannot be made absolute, a failure to
// write a record, the context's error, or the closing event's recording error.
Error Scan(const Context& ctx, client::Client& client, const ScanOptions& options, ScanSummary& summary,
           const ScanSeams& seams = {});

// Settles what quarantines ended part-way (a killed process) left behind in client's vault
// (quarantine::Recover) and records one event for each file that this puts into the vault
// or finds stored there ("quarantine", "recovered", the item ID as detail, with the
// original path, detection and digest) and for each hold it cannot settle ("quarantine",
// "recovery_failed", the error as detail). A file given back its own name needs no event:
// it is where it was, and the next scan sees it. Returns the events that could not be
// recorded.
std::vector<Error> RecoverQuarantine(client::Client& client);

// Elapsed time as the summary writes it: rounded to the millisecond (halves away from
// zero); "0s", "250ms", "1.5s", "2m3.004s", "1h0m0s".
std::string DurationText(std::chrono::nanoseconds elapsed);

}  // namespace kesto::scan
