#include "scan/scan.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/scan_queue.h"
#include "model/events.h"
#include "platform/exclusion.h"
#include "platform/file.h"
#include "platform/mounts.h"
#include "platform/path.h"
#include "platform/scheduling.h"
#include "quarantine/detection.h"
#include "scan/definitions.h"
#include "scan/internal/event_recorder.h"
#include "scan/internal/walk.h"
#include "secure/files.h"
#include "state/events.h"

namespace kesto::scan {

namespace {

// The records of one run, with their keys in the order written.
struct ErrorRecord {
  std::string error;
  std::string path;
};
constexpr auto JsonFields(const ErrorRecord*) {
  return std::tuple{json::Field{"error", &ErrorRecord::error}, json::Field{"path", &ErrorRecord::path}};
}

struct SkippedRecord {
  std::string path;
  std::string status = "skipped";
};
constexpr auto JsonFields(const SkippedRecord*) {
  return std::tuple{json::Field{"path", &SkippedRecord::path}, json::Field{"status", &SkippedRecord::status}};
}

struct JournalErrorRecord {
  std::string error;
};
constexpr auto JsonFields(const JournalErrorRecord*) {
  return std::tuple{json::Field{"error", &JournalErrorRecord::error}};
}

// One compact JSON value per line on the output, each pushed out as it is written, so the
// records appear while the run goes on.
class RecordWriter {
 public:
  explicit RecordWriter(std::ostream* out) : out_(out) {}

  template <typename T>
  Error Write(const T& record) {
    if (out_ == nullptr) return Error();
    auto text = json::Encode(record, json::Style::kCompact);
    if (!text.ok()) return text.error();
    *out_ << *text << '\n';
    out_->flush();
    if (!*out_) return Error::Message("write scan record: output stream failed");
    return Error();
  }

 private:
  std::ostream* out_;
};

class Run {
 public:
  Run(const Context& ctx, client::Client& client, const ScanOptions& options, const ScanSeams& seams,
      const engine::Engine& engine, std::string state_dir, platform::Exclusions exclusions,
      engine::VerdictCache* verdicts, ScanSummary& summary)
      : ctx_(ctx),
        options_(options),
        seams_(seams),
        state_dir_(std::move(state_dir)),
        vault_(state_dir_ + platform::kSeparator + std::string(quarantine::kVaultDir)),
        summary_(summary),
        exclusions_(std::move(exclusions)),
        verdicts_(verdicts),
        fs_(seams.file_system != nullptr ? *seams.file_system : platform::SystemFileSystem()),
        pseudo_(platform::PseudoFileSystems::Find()),
        writer_(options.output),
        queue_(engine, ctx, engine::ScanQueueOptions{options.workers, options.background}),
        recorder_([&client](std::span<const model::Event> events) { return client.Events(events); }),
        deadline_(ctx.Deadline()),
        ended_subscription_(ctx.OnDone([this] { ended_.store(true, std::memory_order_release); })) {
    // "/state" excludes "/state" and "/state/...", not "/state-other"; a root directory
    // already ends in its separator.
    state_prefix_ = state_dir_;
    if (state_prefix_.back() != platform::kSeparator) state_prefix_ += platform::kSeparator;
    // The state directory, and the vault should it lie elsewhere, by identity: --data may
    // name them through a link or another mount, and the walk then meets them under a path
    // that no spelling of --data begins. A directory that cannot be opened (a vault not
    // made yet) has nothing in it to protect.
    for (const std::string& dir : {state_dir_, vault_}) {
      auto opened = platform::OpenDirectory(dir);
      if (!opened.ok()) continue;
      auto info = opened->Stat();
      if (info.ok()) own_.push_back(*info);
    }
  }

  // The roots of the run, absolute, in order (empty where one could not be made absolute:
  // the run ends there), and the one being walked.
  void SetRoots(std::vector<std::string> roots) { roots_ = std::move(roots); }
  void SetCurrent(size_t index) {
    current_ = index;
    root_is_own_ = index < roots_.size() && !roots_[index].empty() && InsideOwn(roots_[index]);
  }

  // listed: the entry's metadata as the walk took it, or null; then the run looks itself,
  // where it needs to, and meets the same errors as the engine would.
  Result<Visit> OnEntry(const std::string& path, bool directory, const platform::FileInfo* listed,
                        const Error& walk_error) {
    if (Ended()) return ctx_.Err();
    // Before anything else: an excluded entry is not examined at all, so it has no errors.
    if (LeftOut(path)) return Visit::kSkipDirectory;
    if (!walk_error.ok()) {
      // Behind files still being scanned, the record waits its turn.
      pending_.push_back(Pending{Pending::kWalkError, path, walk_error.text(), std::nullopt});
      if (Error err = Settle(Wait::kReady); !err.ok()) return err;
      return Visit::kContinue;
    }
    if (directory) {
      // The entry itself, never a link's target: the walk does not follow links anyway.
      // A hold directory is skipped only while this run's own Put has it open; any other
      // directory of that name is walked like every directory, or anyone could hide files
      // from every scan by naming a folder so.
      auto info = listed != nullptr ? Result<platform::FileInfo>(*listed) : platform::StatNoFollow(path);
      if (info.ok() && (IsOwn(*info) || holds_.Contains(*info))) return Visit::kSkipDirectory;
      if (info.ok() && pseudo_.Contains(path, *info)) {
        pending_.push_back(Pending{Pending::kSkipped, path, {}, std::nullopt});
        if (Error err = Settle(Wait::kReady); !err.ok()) return err;
        return Visit::kSkipDirectory;
      }
      return Visit::kContinue;
    }
    if (scanned_.contains(path)) return Visit::kContinue;
    if (CoveredLater(path)) scanned_.insert(path);
    std::optional<platform::FileInfo> info;
    if (listed != nullptr) {
      info = *listed;
    } else if (verdicts_ != nullptr) {
      if (auto stat = platform::StatNoFollow(path); stat.ok()) info = *stat;
    }
    // What the engine would skip at its first look (a link, a device, a file over its
    // limit) gets the same record without a trip through the queue's threads.
    if (info && engine::SkipsUnread(*info)) {
      pending_.push_back(Pending{Pending::kSkipped, path, {}, std::nullopt});
      if (Error err = Settle(Wait::kReady); !err.ok()) return err;
      return Visit::kContinue;
    }
    // A verdict kept for this very state of the file: no open, no read.
    if (verdicts_ != nullptr && info) {
      engine::Finding kept;
      const engine::VerdictCache::Kept found = verdicts_->Check(path, *info, &kept);
      // A clean file has no record, so with nothing waiting before it, it is done here: the
      // second scan of an unchanged tree meets little else.
      if (found == engine::VerdictCache::Kept::kClean && pending_.empty()) {
        ++summary_.files;
        return Visit::kContinue;
      }
      if (found != engine::VerdictCache::Kept::kNone) {
        pending_.push_back(Pending{Pending::kKept, path, {}, std::move(kept)});
        if (Error err = Settle(Wait::kReady); !err.ok()) return err;
        return Visit::kContinue;
      }
    }
    while (queue_.full()) {
      if (Error err = Settle(Wait::kOneFile); !err.ok()) return err;
    }
    queue_.Add(path, info ? info->size : 0);  // the size lets large files start first
    pending_.push_back(Pending{Pending::kQueued, path, {}, std::nullopt});
    if (Error err = Settle(Wait::kReady); !err.ok()) return err;
    return Visit::kContinue;
  }

  // Before the walk visits entries [begin, end) of a directory: their verdicts' memory
  // loaded at once.
  void BeforeVisits(const std::vector<ListedEntry>& entries, size_t begin, size_t end) {
    if (verdicts_ == nullptr) return;
    lookups_.clear();
    for (size_t i = begin; i < end; ++i) {
      const ListedEntry& entry = entries[i];
      if (entry.info && entry.info->regular) lookups_.push_back(&*entry.info);
    }
    if (!lookups_.empty()) verdicts_->Prefetch(lookups_);
  }

  // Whether the walk may list the directory at path, whose metadata is info, ahead of its
  // visit: only when the visit will enter it as things stand, so that nothing left out,
  // of the run's own, held by a quarantine or on a pseudo file system is ever opened.
  // Called from the walk's listing threads, several at once: it reads only what is fixed
  // while a root is walked (the exclusions, the state directory, own_, root_is_own_) and
  // what is safe from any thread (the context, holds_, pseudo_).
  bool MayListAhead(const std::string& path, const platform::FileInfo& info) const {
    return !Ended() && !LeftOut(path) && !IsOwn(info) && !holds_.Contains(info) &&
           !pseudo_.Contains(path, info);
  }

  // After the walk, however it ended: the records of the files still being scanned. Files
  // that the end of the context cut short or never reached get no record; the run then
  // ends with the context's error.
  Error FinishFiles() {
    if (Error err = Settle(Wait::kAll); !err.ok()) return err;
    return ctx_.Err();
  }

  // Waits for the detection events still being recorded and reports their failures.
  Error FinishEvents() { return ReportJournalFailures(recorder_.Drain()); }

  // True when failure is the full upload spool. Its event is in the local journal, so it
  // is neither an error of the run nor a record; anyone can fill the spool, and a scan
  // that failed over it would fail on every folder. The operator hears of it once a run.
  bool SpoolFull(const Error& failure) {
    if (!failure.Is(state::ErrSpoolFull())) return false;
    if (!spool_full_said_ && options_.notices != nullptr) {
      *options_.notices << failure.text() << '\n';
      options_.notices->flush();
    }
    spool_full_said_ = true;
    return true;
  }

 private:
  // A file handed to the queue, or a record of the walk's that waits behind such files.
  struct Pending {
    enum Kind {
      kQueued,     // a file handed to the queue
      kWalkError,  // the walk could not examine path: error holds the text
      kSkipped,    // a directory of a pseudo file system, not entered, or a file the engine skips unread
      kKept,       // a file whose verdict was kept from an earlier run: kept holds it
    };
    Kind kind;
    std::string path;
    std::string error;
    std::optional<engine::Finding> kept;
  };
  enum class Wait { kReady, kOneFile, kAll };

  // Writes the records of the oldest pending entries, in the order the walk met them: as
  // far as results are ready, or also waiting for the oldest file, or for all of them.
  // Only a failure to write a record is returned.
  Error Settle(Wait wait) {
    while (!pending_.empty()) {
      Pending& front = pending_.front();
      if (front.kind == Pending::kWalkError) {
        ++summary_.errors;
        const ErrorRecord record{std::move(front.error), std::move(front.path)};
        pending_.pop_front();
        if (Error err = writer_.Write(record); !err.ok()) return err;
        continue;
      }
      if (front.kind == Pending::kSkipped) {
        ++summary_.skipped;
        const SkippedRecord record{std::move(front.path)};
        pending_.pop_front();
        if (Error err = writer_.Write(record); !err.ok()) return err;
        continue;
      }
      if (front.kind == Pending::kKept) {
        engine::Finding kept = std::move(*front.kept);
        const std::string path = std::move(front.path);
        pending_.pop_front();
        if (Error err = FileDone(path, std::move(kept), false); !err.ok()) return err;
        continue;
      }
      std::optional<Result<engine::Finding>> result;
      if (wait == Wait::kReady) {
        result = queue_.TryTake();
        if (!result.has_value()) return Error();
      } else {
        result = queue_.Take();
      }
      const std::string path = std::move(front.path);
      pending_.pop_front();
      if (Error err = FileDone(path, std::move(*result)); !err.ok()) return err;
      if (wait == Wait::kOneFile) wait = Wait::kReady;
    }
    return Error();
  }

  // A file's records, quarantine and event; only a failure to write a record is returned.
  // fresh: the engine has just read the file, and its verdict may be kept.
  Error FileDone(const std::string& path, Result<engine::Finding> finding, bool fresh = true) {
    if (!finding.ok()) {
      if (finding.error().Is(engine::ErrSkipped())) {
        ++summary_.skipped;
        return writer_.Write(SkippedRecord{path});
      }
      if (ctx_.Done() &&
          (finding.error().Is(Context::Canceled()) || finding.error().Is(Context::DeadlineExceeded()))) {
        return Error();
      }
      ++summary_.errors;
      return writer_.Write(ErrorRecord{finding.error().text(), path});
    }
    ++summary_.files;
    if (fresh && verdicts_ != nullptr) verdicts_->Store(*finding);

    if (!options_.clamd.empty()) {
      auto name = engine::ClamdContext(ctx_, options_.clamd, path, seams_.clamd);
      if (!name.ok()) {
        // The engine's own result for the file still stands.
        ++summary_.errors;
        if (Error err = writer_.Write(ErrorRecord{name.error().text(), path}); !err.ok()) return err;
      } else if (!name->empty()) {
        finding->name = *name;
        finding->rule_id = "clamav";
      }
    }
    if (finding->name.empty()) return Error();

    ++summary_.detections;
    model::Event event = quarantine::Detection(
        path, finding->name, finding->sha256, options_.quarantine ? &vault_ : nullptr, seams_.vault, &holds_);
    if (model::Is(event, model::events::kDetectionQuarantineFailed)) ++summary_.errors;
    if (model::Is(event, model::events::kDetectionQuarantined)) ++summary_.quarantined;
    if (Error err = writer_.Write(event); !err.ok()) return err;
    recorder_.Add(std::move(event));
    return ReportJournalFailures(recorder_.TakeFailures());
  }

  // A detection whose event could not be recorded counts as an error and gets its record.
  // Also for the events of the vault's recovery before the walk.
 public:
  Error ReportJournalFailures(const std::vector<Error>& failures) {
    for (const Error& failure : failures) {
      if (SpoolFull(failure)) continue;
      ++summary_.errors;
      if (Error err = writer_.Write(JournalErrorRecord{failure.text()}); !err.ok()) return err;
    }
    return Error();
  }

  // Whether the context has ended, from any thread, without taking the context's lock (as
  // Done does): its end sets ended_, and its deadline is compared here. Asked once per
  // entry, where the lock and the copy of its error cost more than the rest of a kept
  // clean file's visit.
  bool Ended() const {
    if (ended_.load(std::memory_order_acquire)) return true;
    return deadline_ && Context::Clock::now() >= *deadline_;
  }

  // Excluded, the state directory or inside it, or under a root that lies in one of the
  // run's own directories: neither examined nor entered.
  bool LeftOut(const std::string& path) const {
    if (exclusions_.Excluded(path)) return true;
    // Byte for byte: the state directory spelled in other letter case is not left out
    // here, but by its identity (IsOwn).
    if (path == state_dir_ || path.starts_with(state_prefix_)) return true;
    return root_is_own_;
  }

  bool IsOwn(const platform::FileInfo& info) const {
    return std::any_of(own_.begin(), own_.end(),
                       [&info](const platform::FileInfo& own) { return own.SameFile(info); });
  }

  // Whether root is one of the run's own directories or lies inside one, however it is
  // spelled: its directory is resolved to the physical path, whose every ancestor is then
  // compared by identity. root itself is looked at as it stands, so a link given as a root
  // is the link (which the walk does not follow), not what it points to.
  bool InsideOwn(const std::string& root) const {
    if (own_.empty()) return false;
    // The path arithmetic is lexical; only the resolution asks the file system.
    const std::filesystem::path given = platform::PathFromText(root);
    auto resolved = fs_.PhysicalPath(platform::TextFromPath(given.parent_path()));
    if (!resolved.ok()) return false;
    std::filesystem::path physical = platform::PathFromText(*resolved);
    if (given.has_filename()) physical /= given.filename();
    for (;;) {
      auto info = platform::StatNoFollow(platform::TextFromPath(physical));
      if (info.ok() && IsOwn(*info)) return true;
      if (!physical.has_relative_path()) return false;  // the file system's root
      physical = physical.parent_path();
    }
  }

  // A walk only ever reports paths that begin with its root, so a path scanned under one
  // root can come up again only under a later root that covers it: only such paths need
  // remembering, and a run over roots that do not overlap keeps none.
  bool CoveredLater(const std::string& path) const {
    for (size_t i = current_ + 1; i < roots_.size(); ++i) {
      const std::string& root = roots_[i];
      if (root.empty()) continue;
      if (path == root) return true;
      if (path.starts_with(root) &&
          (root.back() == platform::kSeparator || path[root.size()] == platform::kSeparator)) {
        return true;
      }
    }
    return false;
  }

  const Context& ctx_;
  const ScanOptions& options_;
  const ScanSeams& seams_;
  const std::string state_dir_;
  const std::string vault_;
  std::string state_prefix_;
  ScanSummary& summary_;
  const platform::Exclusions exclusions_;
  // The verdicts kept between runs; null with a daemon. Used on the run's thread only.
  engine::VerdictCache* const verdicts_;
  // The pseudo file systems mounted when the run started.
  platform::FileSystem& fs_;  // resolves the roots' directories (InsideOwn)
  const platform::PseudoFileSystems pseudo_;
  RecordWriter writer_;
  // Files are scanned several at a time while the walk goes on; their records follow in walk
  // order, with the walk's own error records in between where they belong.
  engine::ScanQueue queue_;
  std::deque<Pending> pending_;
  // Detection events are made durable on the recorder's thread while the walk goes on;
  // a run that ends early still records every event handed over (the destructor waits).
  EventRecorder recorder_;
  std::vector<std::string> roots_;
  size_t current_ = 0;
  // The identities of the state directory and the vault; fixed once the run starts.
  std::vector<platform::FileInfo> own_;
  bool root_is_own_ = false;  // the root being walked lies in one of them
  // The hold directories of this run's quarantines while they are open.
  quarantine::OpenHolds holds_;
  // The file paths scanned in this run that a later root may reach again: the only state
  // that grows with the number of files, and only where roots overlap.
  std::unordered_set<std::string> scanned_;
  bool spool_full_said_ = false;                    // the run's thread only
  std::vector<const platform::FileInfo*> lookups_;  // the run's thread only: BeforeVisits'
  // The context's end as Ended sees it: deadline_ fixed, ended_ set once by the thread
  // that ends the context (the subscription's callback), read from any.
  const std::optional<Context::Clock::time_point> deadline_;
  std::atomic<bool> ended_ = false;
  // Last, so that it is let go first: the callback touches only ended_.
  DoneSubscription ended_subscription_;
};

}  // namespace

namespace {

// Threads listing ahead of a person's scan, beside the engine's workers, which have little
// to do while the walk meets files whose verdicts are kept: one fewer than the cores, so
// the walk's own thread keeps one, and at most eight. With the verdicts kept, listing (one
// fstatat per entry, getdents per directory) is most of a second scan's processor time;
// on eight cores seven listers were faster than four (bench/scan/README.md).
size_t WalkListers() { return std::min<size_t>(engine::DefaultScanWorkers() - 1, 8); }

// The random generator made ready on a thread of its own while the run loads its
// definitions, and that thread joined when the object goes. The run's closing event names
// its spool file with random bytes, and the generator's first use in a process costs about
// 0.4 ms (seeding, its cipher's set-up); made ready beside the definitions' hashing, on
// another core, it costs the event nothing. The thread touches nothing of the run's: it
// asks for random bytes and drops them. On a single core it would only add its own start.
class RandomReady {
 public:
  RandomReady() {
    if (platform::UsableCores() < 2) return;
    try {
      thread_ = std::thread([] { (void)secure::RandomBytes(1); });
    } catch (const std::system_error&) {
      // No thread to be had: the first event makes the generator ready itself.
    }
  }
  ~RandomReady() {
    if (thread_.joinable()) thread_.join();
  }
  RandomReady(const RandomReady&) = delete;
  RandomReady& operator=(const RandomReady&) = delete;

 private:
  std::thread thread_;
};

}  // namespace

std::vector<Error> RecoverQuarantine(client::Client& client) {
  std::vector<Error> failures;
  const std::string vault = platform::JoinPath(client.dir(), quarantine::kVaultDir);
  for (const quarantine::Recovered& one : quarantine::Recover(vault)) {
    if (one.outcome == quarantine::Recovered::Outcome::kReturned) continue;
    model::Event event = model::EventOf(model::events::kQuarantineRecovered);
    event.path = one.original;
    event.name = one.detection;
    if (one.outcome == quarantine::Recovered::Outcome::kStored) {
      event.sha256 = one.item.sha256;
      event.detail = one.item.id;
    } else {
      event.action = std::string(model::events::kQuarantineRecoveryFailed.action);
      event.detail = one.error.text();
    }
    if (Error err = client.Event(event); !err.ok()) failures.push_back(std::move(err));
  }
  return failures;
}

std::string DurationText(std::chrono::nanoseconds elapsed) {
  const int64_t ns = std::max<int64_t>(elapsed.count(), 0);  // elapsed time never runs back
  const int64_t ms = (ns + 500'000) / 1'000'000;             // halves away from zero
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  const int64_t hours = ms / 3'600'000;
  const int64_t minutes = ms / 60'000 % 60;
  const int64_t seconds = ms / 1000 % 60;
  const int64_t fraction = ms % 1000;
  std::string text;
  // Once a larger unit is written, every smaller one follows, even when zero.
  if (hours > 0) text += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  text += std::to_string(seconds);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

Error Scan(const Context& ctx, client::Client& client, const ScanOptions& options, ScanSummary& summary,
           const ScanSeams& seams) {
  summary = ScanSummary();
  if (options.paths.empty()) return Error::Message("at least one explicit scan path required");
  auto exclusions = platform::Exclusions::Parse(options.excludes);
  if (!exclusions.ok()) return exclusions.error();
  const RandomReady random_ready;

  // The decoded rules and the compiled patterns are kept in the state directory: a scan
  // over definitions seen before starts without checking, decoding or compiling them.
  auto definitions = DefinitionsForScan(client.definitions_store(), true);
  if (!definitions.ok()) return definitions.error();
  const std::unique_ptr<engine::Engine> engine = std::move(definitions->engine);
  summary.definitions_sequence = definitions->record.sequence;
  summary.definitions_expired = definitions->record.expires <= Time::Now();

  const auto start = std::chrono::steady_clock::now();
  auto state_dir = platform::AbsolutePath(client.dir());
  if (!state_dir.ok()) return state_dir.error();
  // A daemon reads every file anyway, and its verdicts have no sound key.
  std::optional<engine::VerdictCache> verdicts;
  if (options.clamd.empty()) {
    engine::VerdictCache::Options cache_options = seams.verdicts;
    // A scheduled scan yields to the host: its load keeps to the run's own thread.
    if (options.background) cache_options.load_threads = 1;
    verdicts.emplace(platform::JoinPath(*state_dir, kVerdictCacheDir), *engine, std::move(cache_options));
  }
  // What the run learned is sound however it ends; a failure to keep it costs only reads.
  struct SaveVerdicts {
    std::optional<engine::VerdictCache>& verdicts;
    ~SaveVerdicts() {
      if (verdicts) (void)verdicts->Save();
    }
  } save_verdicts{verdicts};
  Run run(ctx, client, options, seams, *engine, *state_dir, std::move(*exclusions),
          verdicts ? &*verdicts : nullptr, summary);
  const Visitor visit = [&run](const std::string& path, bool directory, const platform::FileInfo* info,
                               const Error& error) { return run.OnEntry(path, directory, info, error); };
  // A person waiting gets the walk's listing on other cores too; a background run keeps to
  // its two workers.
  WalkAhead ahead;
  ahead.before_visits = [&run](const std::vector<ListedEntry>& entries, size_t begin, size_t end) {
    run.BeforeVisits(entries, begin, end);
  };
  if (!options.background) {
    ahead.listers = WalkListers();
    ahead.may_list = [&run](const std::string& path, const platform::FileInfo& info) {
      return run.MayListAhead(path, info);
    };
  }
  std::vector<Result<std::string>> absolute;
  std::vector<std::string> roots;
  for (const std::string& root : options.paths) {
    absolute.push_back(platform::AbsolutePath(root));
    roots.push_back(absolute.back().ok() ? *absolute.back() : std::string());
  }
  run.SetRoots(std::move(roots));
  // A quarantine is a use of the vault: what an earlier one left part-way is settled first.
  if (options.quarantine) {
    if (Error err = run.ReportJournalFailures(RecoverQuarantine(client)); !err.ok()) return err;
  }
  for (size_t i = 0; i < absolute.size(); ++i) {
    if (!absolute[i].ok()) return absolute[i].error();
    run.SetCurrent(i);
    if (Error err = Walk(*absolute[i], visit, ahead); !err.ok()) {
      (void)run.FinishFiles();
      return err;
    }
  }
  if (Error err = run.FinishFiles(); !err.ok()) return err;
  if (Error err = run.FinishEvents(); !err.ok()) return err;
  summary.duration = DurationText(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));

  model::Event finished = model::EventOf(model::events::kScanFinished);
  finished.detail =
      "files=" + std::to_string(summary.files) + " detections=" + std::to_string(summary.detections) +
      " errors=" + std::to_string(summary.errors) + " skipped=" + std::to_string(summary.skipped) +
      " expired_definitions=" + (summary.definitions_expired ? "true" : "false");
  if (Error err = client.Event(finished); !err.ok() && !run.SpoolFull(err)) {
    ++summary.errors;
    return err;
  }
  return Error();
}

}  // namespace kesto::scan
