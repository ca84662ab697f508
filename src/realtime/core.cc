#include "realtime/internal/core.h"

#include <utility>

#include "base/duration.h"
#include "engine/clamd.h"
#include "platform/path.h"
#include "platform/scheduling.h"
#include "quarantine/detection.h"

namespace kesto::realtime {

namespace {

// The reporter holds at most this many events; beyond it a storm of detections costs
// counted losses, never unbounded memory or a blocked event reader.
constexpr size_t kMaxReports = 1024;

bool UnderRoot(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  return root.back() == platform::kSeparator || path[root.size()] == platform::kSeparator;
}

// Whether the name still leads to the file in state, unchanged.
bool StillLeadsTo(const std::string& path, const platform::FileInfo& state) {
  auto info = platform::StatNoFollow(path);
  return info.ok() && info->SameFile(state) && info->size == state.size && info->modified == state.modified &&
         info->changed == state.changed;
}

}  // namespace

std::string StatusText(const Counters& c) {
  if (!c.on) return "real-time protection off";
  return std::string("real-time protection on") + (c.blocking ? "" : ", programs not held") + "; " +
         std::to_string(c.scanned) + " scanned, " + std::to_string(c.refused) + " refused, " +
         std::to_string(c.dropped) + " dropped";
}

Core::Core(Options options, std::shared_ptr<const engine::Engine> engine, Sinks sinks, Seams seams)
    : options_(std::move(options)),
      sinks_(std::move(sinks)),
      seams_(std::move(seams)),
      rules_{std::move(engine), options_.verdicts},
      queue_(options_.queue_capacity),
      scan_errors_(options_.scan_errors_recorded, options_.scan_errors_interval) {
  if (!options_.state_dir.empty()) {
    state_prefix_ = options_.state_dir;
    if (state_prefix_.back() != platform::kSeparator) state_prefix_ += platform::kSeparator;
  }
  if (rules_.verdicts == nullptr) rules_.verdicts = std::make_shared<MemoryVerdicts>();
  auto [ctx, cancel] = Context().WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Core::~Core() { Stop(); }

bool Core::Watched(std::string_view path) const {
  if (!state_prefix_.empty() && (path == options_.state_dir || path.starts_with(state_prefix_))) return false;
  bool under = false;
  for (const std::string& root : options_.roots) {
    if (UnderRoot(path, root)) {
      under = true;
      break;
    }
  }
  if (!under) return false;
  return !(options_.excluded && options_.excluded(path));
}

void Core::Written(std::string path) {
  WriteQueue::Pushed pushed = queue_.Push(std::move(path));
  if (!pushed.dropped.has_value()) return;
  dropped_.fetch_add(1);
  {
    std::lock_guard lock(report_mu_);
    last_dropped_ = std::move(*pushed.dropped);
  }
  report_cv_.notify_all();
}

void Core::LostEvents() {
  dropped_.fetch_add(1);
  { std::lock_guard lock(report_mu_); }  // the reporter is either before its check or waiting
  report_cv_.notify_all();
}

Core::Rules Core::Current() const {
  std::lock_guard lock(engine_mu_);
  return rules_;
}

void Core::SetEngine(std::shared_ptr<const engine::Engine> engine, std::shared_ptr<VerdictStore> verdicts) {
  std::shared_ptr<VerdictStore> old;
  {
    std::lock_guard lock(engine_mu_);
    rules_.engine = std::move(engine);
    if (verdicts != nullptr) {
      old = std::exchange(rules_.verdicts, std::move(verdicts));
    } else {
      rules_.verdicts->Forget();
    }
  }
  // A store given up goes here, outside the lock, once no lookup holds it any more.
}

std::optional<Judgement> Core::Remembered(const std::string& path, const platform::FileInfo& state) {
  auto verdict = Current().verdicts->Lookup(path, state);
  if (!verdict.has_value()) return std::nullopt;
  // Only the engine's verdicts are kept: nothing tells which database a daemon answered
  // from (its signatures change under it), so a program the engine found clean is judged
  // again, and the daemon asked again, at every start.
  if (!options_.clamd.empty() && verdict->name.empty()) return std::nullopt;
  Judgement judgement;
  judgement.deny = !verdict->name.empty();
  judgement.verdict = std::move(*verdict);
  return judgement;
}

Judgement Core::Judge(const Context& ctx, const std::string& path, platform::File& file,
                      const platform::FileInfo& state, const std::function<void()>& asking_daemon) {
  Judgement judgement;
  if (seams_.before_exec_scan) seams_.before_exec_scan(path);
  const Rules rules = Current();
  auto finding = rules.engine->ScanOpenFile(ctx, path, file);
  if (!finding.ok()) {
    if (finding.error().Is(engine::ErrSkipped())) {
      rules.verdicts->Store(path, state, Verdict{}, clock().Now());
      return judgement;
    }
    // The deadline reads the same whichever side saw it first, the judge or the source.
    judgement.error =
        ctx.Err().Is(Context::DeadlineExceeded()) ? Error::Message(OverrunText(false)) : finding.error();
    return judgement;
  }
  scanned_.fetch_add(1);
  judgement.verdict = Verdict{finding->name, finding->rule_id, finding->sha256};
  judgement.deny = !finding->name.empty();
  const Verdict engines = judgement.verdict;  // what is kept: the daemon's answer is not
  if (!judgement.deny && !options_.clamd.empty()) {
    if (asking_daemon) asking_daemon();
    auto name = AskDaemon(ctx, path, state);
    if (!name.ok()) {
      // Not remembered: the daemon is asked again at the next start.
      judgement.error =
          ctx.Err().Is(Context::DeadlineExceeded()) ? Error::Message(OverrunText(true)) : name.error();
      return judgement;
    }
    if (!name->empty()) {
      judgement.verdict.name = *name;
      judgement.verdict.rule_id = "clamav";
      judgement.deny = true;
    }
  }
  rules.verdicts->Store(path, state, engines, clock().Now());
  return judgement;
}

// The daemon reads the program by its name (it takes no descriptor), so its answer counts
// only for the held file: the name must lead to it, unchanged, before and after.
Result<std::string> Core::AskDaemon(const Context& ctx, const std::string& path,
                                    const platform::FileInfo& state) {
  const Error moved = Error::Message("clamd: the name no longer leads to the program being run");
  if (!StillLeadsTo(path, state)) return moved;
  auto name = engine::ClamdContext(ctx, options_.clamd, path);
  if (!name.ok()) return Error::Wrap("clamd", name.error());
  if (!StillLeadsTo(path, state)) return moved;
  return name;
}

void Core::Answered(const std::string& path, const Judgement& judgement) {
  if (!judgement.error.ok()) {
    Note(model::events::kRealtimeAllowed,
         path + ": " + judgement.error.text() + "; the program was allowed to run");
    return;
  }
  if (!judgement.deny) return;
  refused_.fetch_add(1);
  model::Event event = model::EventOf(model::events::kDetectionBlocked);
  event.path = path;
  event.name = judgement.verdict.name;
  event.sha256 = judgement.verdict.sha256;
  Post(std::move(event));
  if (options_.quarantine) Post(Quarantine{path, judgement.verdict.name, judgement.verdict.sha256});
}

std::string Core::OverrunText(bool daemon) const {
  return "no verdict within " + std::to_string(options_.exec_deadline.count()) + "ms" +
         (daemon ? " (the ClamAV daemon had not answered)" : "");
}

void Core::Overran(const std::string& path, bool daemon) {
  Note(model::events::kRealtimeAllowed,
       path + ": " + OverrunText(daemon) + "; the program was allowed to run");
}

Counters Core::counters() const {
  Counters c;
  c.on = on_.load();
  c.blocking = blocking_.load();
  c.scanned = scanned_.load();
  c.refused = refused_.load();
  c.dropped = dropped_.load();
  return c;
}

void Core::Note(const model::EventKind& kind, std::string detail) {
  Post(std::make_pair(kind, std::move(detail)));
}

void Core::Post(Report item) {
  {
    std::lock_guard lock(report_mu_);
    if (report_stop_) return;
    if (reports_.size() >= kMaxReports) {
      ++reports_lost_;
      return;
    }
    reports_.push_back(std::move(item));
  }
  report_cv_.notify_all();
}

void Core::StartThreads() {
  on_.store(true);
  reporter_ = std::thread([this] { ReportLoop(); });
  scanner_ = std::thread([this] { ScanLoop(); });
}

void Core::Stop() {
  if (stopped_) return;
  stopped_ = true;
  on_.store(false);
  queue_.Close();
  cancel_();
  if (scanner_.joinable()) scanner_.join();
  // The count of scan errors not yet said goes before the reporter stops.
  if (const uint64_t refused = scan_errors_.TakeRefused(clock().SteadyNow(), true); refused > 0) {
    Note(model::events::kRealtimeScanFailed, std::to_string(refused) + " more within " +
                                                 FormatDuration(options_.scan_errors_interval) +
                                                 ": written files that could not be scanned");
  }
  {
    std::lock_guard lock(report_mu_);
    report_stop_ = true;
  }
  report_cv_.notify_all();
  if (reporter_.joinable()) reporter_.join();
}

void Core::ScanLoop() {
  // Written files wait for the host: their scan takes only what nobody else wants. A
  // platform that refuses idle priority still scans; the status line says so only by speed.
  if (seams_.idle_priority) (void)platform::EnterBackground();
  while (auto path = queue_.Take()) ScanWritten(*path);
}

void Core::ScanWritten(const std::string& path) {
  const auto engine = Current().engine;
  auto finding = engine->ScanContext(ctx_, path);
  if (!finding.ok()) {
    // A file deleted or replaced before its turn came (temporary files of builds come and
    // go by the thousand), or still being written (its next close queues it again), is no
    // failure, and neither is a skipped one (not regular, over the limit), nor the stop.
    const Error& err = finding.error();
    const bool failed =
        !(err.IsNotFound() || err.Is(engine::ErrSkipped()) || err.Is(Context::Canceled()) ||
          err.text() == "file changed before scan" || err.text() == "file changed during scan");
    ScanFailed(path, failed ? err : Error());
    return;
  }
  ScanFailed(path, Error());
  scanned_.fetch_add(1);
  if (!options_.clamd.empty()) {
    auto name = engine::ClamdContext(ctx_, options_.clamd, path);
    if (!name.ok()) {
      Note(model::events::kRealtimeClamdFailed, path + ": " + name.error().text());
    } else if (!name->empty()) {
      finding->name = *name;
      finding->rule_id = "clamav";
    }
  }
  if (finding->name.empty()) return;
  Post(options_.quarantine ? QuarantineDetection(path, finding->name, finding->sha256)
                           : quarantine::Detection(path, finding->name, finding->sha256, nullptr));
}

void Core::ScanFailed(const std::string& path, const Error& error) {
  const auto now = clock().SteadyNow();
  if (const uint64_t refused = scan_errors_.TakeRefused(now); refused > 0) {
    Note(model::events::kRealtimeScanFailed, std::to_string(refused) + " more within " +
                                                 FormatDuration(options_.scan_errors_interval) +
                                                 ": written files that could not be scanned");
  }
  if (error.ok() || !scan_errors_.Admit(now)) return;
  Note(model::events::kRealtimeScanFailed, path + ": " + error.text());
}

std::string Core::Vault() const {
  return options_.state_dir + platform::kSeparator + std::string(quarantine::kVaultDir);
}

model::Event Core::QuarantineDetection(const std::string& path, std::string_view name,
                                       std::string_view sha256) {
  const std::string vault = Vault();
  std::lock_guard lock(quarantine_mu_);
  for (auto done = quarantined_.rbegin(); done != quarantined_.rend(); ++done) {
    if (done->path != path || done->sha256 != sha256) continue;
    // A file written under the name since is a new file to move, found by its own scan.
    if (const auto now = platform::StatNoFollow(path); now.ok() || !now.error().IsNotFound()) break;
    model::Event event = quarantine::Detection(path, name, sha256, nullptr);
    event.action = std::string(model::events::kDetectionQuarantined.action);
    event.detail = done->item;
    return event;
  }
  model::Event event = quarantine::Detection(path, name, sha256, &vault);
  if (event.action == model::events::kDetectionQuarantined.action) {
    quarantined_.push_back(Quarantined{path, std::string(sha256), event.detail});
    if (quarantined_.size() > kRecentQuarantines) quarantined_.pop_front();
  }
  return event;
}

void Core::ReportLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(report_mu_);
  std::optional<Clock::time_point> last_drop_report;
  for (;;) {
    const uint64_t dropped = dropped_.load();
    const bool drop_due = dropped > dropped_reported_ &&
                          (!last_drop_report ||
                           Clock::now() - *last_drop_report >= options_.drop_report_interval || report_stop_);
    if (drop_due) {
      std::string detail = std::to_string(dropped) + " written files left unscanned since start (queue of " +
                           std::to_string(options_.queue_capacity) + " full or events lost)";
      if (!last_dropped_.empty()) detail += "; last " + last_dropped_;
      dropped_reported_ = dropped;
      last_drop_report = Clock::now();
      lock.unlock();
      if (sinks_.note) sinks_.note(model::events::kRealtimeDropped, detail);
      lock.lock();
      continue;
    }
    if (reports_lost_ > 0) {
      const uint64_t lost = std::exchange(reports_lost_, 0);
      lock.unlock();
      if (sinks_.note)
        sinks_.note(model::events::kRealtimeEventsLost,
                    std::to_string(lost) + " events not recorded (too many at once)");
      lock.lock();
      continue;
    }
    if (!reports_.empty()) {
      auto item = std::move(reports_.front());
      reports_.pop_front();
      lock.unlock();
      Deliver(item);
      lock.lock();
      continue;
    }
    if (report_stop_) return;
    if (dropped > dropped_reported_ && last_drop_report) {
      report_cv_.wait_until(lock, *last_drop_report + options_.drop_report_interval);
    } else {
      report_cv_.wait(lock, [this] {
        return report_stop_ || !reports_.empty() || reports_lost_ > 0 || dropped_.load() > dropped_reported_;
      });
    }
  }
}

void Core::Deliver(Report& item) {
  if (auto* event = std::get_if<model::Event>(&item)) {
    if (sinks_.detection) sinks_.detection(*event);
  } else if (auto* refused = std::get_if<Quarantine>(&item)) {
    model::Event moved = QuarantineDetection(refused->path, refused->name, refused->sha256);
    if (sinks_.detection) sinks_.detection(moved);
  } else {
    auto& [kind, detail] = std::get<std::pair<model::EventKind, std::string>>(item);
    if (sinks_.note) sinks_.note(kind, detail);
  }
}

}  // namespace kesto::realtime
