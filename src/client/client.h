#pragma once
// The management client of one state directory: its configuration (server origin, device
// identifier, bearer token, pinned keys), read once at opening and never changed, the
// JSON exchange with the management server, the definitions store and the event journal.
//
// One Client serves every worker of a process: all operations may be called from any
// thread at once (Event serialises itself; the others share nothing mutable).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "client/events.h"
#include "client/http.h"
#include "model/records.h"
#include "platform/file_system.h"
#include "secure/envelope.h"

namespace kesto::engine {
class Engine;
}

namespace kesto::client {

inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kDefinitionsFile = "definitions.json";
inline constexpr std::string_view kJournalFile = "events.ndjson";
inline constexpr std::string_view kJournalPrevious = "events.ndjson.1";
inline constexpr std::string_view kSpoolDir = "pending";
// Spool files that no upload can carry (the server refuses them as malformed, or they
// cannot be read), moved out of the way with their names kept, for an administrator.
inline constexpr std::string_view kSetAsideDir = "events-set-aside";
inline constexpr std::string_view kReleaseFile = "release.json";
inline constexpr std::string_view kInstalledReleaseFile = "installed-release.json";
inline constexpr std::string_view kPendingMaintenanceFile = "pending-maintenance.json";
inline constexpr std::string_view kUsedPermitsDir = "used-permits";

// The largest executable a release may offer for download (128 MiB).
inline constexpr int64_t kMaxArtifactBytes = 134'217'728;

// Answers larger than this are refused when decoded ("response too large"); answers that
// are not decoded are read up to kMaxDiscardBytes and the rest is left unread.
inline constexpr size_t kMaxResponseBytes = 33'554'432;
inline constexpr size_t kMaxDiscardBytes = 1'048'576;

// The journal is rotated once it has grown past this size (one older generation kept).
inline constexpr int64_t kJournalRotateBytes = 10'485'760;
// The upload spool takes no more entries than this; the journal goes on regardless.
inline constexpr size_t kMaxSpoolEntries = 1000;
// One upload carries at most this many events.
inline constexpr size_t kMaxBatchEvents = 100;
// Of the spool's places, this many are never taken by the proxy's refusals
// ("network_block"), so that a flood of them leaves room for every other kind.
inline constexpr size_t kSpoolKeptFromRefusals = 100;
// The set-aside directory keeps at most this many files; later ones are removed.
inline constexpr size_t kMaxSetAsideEntries = 100;
// Spool names start with these for events that an upload takes first (level "error":
// detections, tampering) and last (level "warning": the proxy's refusals); other events
// are named by their identifier alone.
inline constexpr std::string_view kUrgentSpoolPrefix = "error-";
inline constexpr std::string_view kRefusalSpoolPrefix = "warning-";

// What one Flush did: how many events the server took, and one line for each spool file
// it set aside ("pending/<name> moved to events-set-aside: <why>", or, when that is full
// or holds the name already, "pending/<name> removed, events-set-aside is full: <why>" or
// "... holds that name already: <why>"), for the caller to report where an administrator
// sees it.
struct FlushReport {
  size_t uploaded = 0;
  std::vector<std::string> set_aside;
};

struct Config {
  std::string server;     // HTTPS origin without a trailing "/"
  std::string device_id;  // 64 lower-case hexadecimal characters
  std::string token;      // bearer credential; empty: no Authorization header
  secure::Trust trust;
};

constexpr auto JsonFields(const Config*) {
  return std::tuple{json::Field{"server", &Config::server}, json::Field{"device_id", &Config::device_id},
                    json::Field{"token", &Config::token}, json::Field{"trust", &Config::trust}};
}

// The `update` command's result line: keys in this order.
struct UpdateSummary {
  uint64_t blocked_domains = 0;
  uint64_t blocked_networks = 0;
  uint64_t rules = 0;
  uint64_t sequence = 0;
};

constexpr auto JsonFields(const UpdateSummary*) {
  return std::tuple{json::Field{"blocked_domains", &UpdateSummary::blocked_domains},
                    json::Field{"blocked_networks", &UpdateSummary::blocked_networks},
                    json::Field{"rules", &UpdateSummary::rules},
                    json::Field{"sequence", &UpdateSummary::sequence}};
}

UpdateSummary Summarize(const model::Definitions& definitions);

// pending-maintenance.json: a permit staged for the running agent.
struct MaintenanceRequest {
  secure::Envelope envelope;  // the permit as read from its file
  std::string action;
  std::string request_id;  // 64 lower-case hexadecimal characters
};

constexpr auto JsonFields(const MaintenanceRequest*) {
  return std::tuple{json::Field{"envelope", &MaintenanceRequest::envelope},
                    json::Field{"action", &MaintenanceRequest::action},
                    json::Field{"request_id", &MaintenanceRequest::request_id}};
}

// The content of a used-permit marker: which permit was consumed, for which staged request
// ("" when consumed directly) and when.
struct MaintenanceReceipt {
  model::Maintenance permit;
  std::string request_id;
  Time consumed_at;
};

constexpr auto JsonFields(const MaintenanceReceipt*) {
  return std::tuple{json::Field{"permit", &MaintenanceReceipt::permit},
                    json::Field{"request_id", &MaintenanceReceipt::request_id},
                    json::Field{"consumed_at", &MaintenanceReceipt::consumed_at}};
}

// "server rejected <path>: HTTP <status>": how Request refuses an answer outside 2xx.
Error ServerRejected(std::string_view path, int status);

// "server must be an HTTPS origin without credentials, path or query", or
// "HTTP allowed only on loopback; use HTTPS"; empty when raw is an acceptable origin.
Error ValidateURL(std::string_view raw);

// The executable of this build's platform in a release: the first artifact whose os and
// arch equal this build's names byte for byte (platform::kArtifactOS, kArtifactArch);
// later matches are ignored. nullptr when there is none.
const model::Artifact* PlatformArtifact(const model::Release& release);

// ---- The acceptance rules on their own: the clock reading, the keys and the stored
// reference are passed in, nothing is read or written. The Client methods below apply them
// to what they fetch and read.

// A bearer token as it can travel in a header line: "invalid bearer token" when it holds a
// control character (a byte below 0x20, or 0x7f).
Error ValidateToken(std::string_view token);

// What Open and New check of a configuration, in this order: the origin (ValidateURL), the
// pinned keys (Trust::Validate), the token (ValidateToken).
Error ValidateConfig(const Config& config);

// A fetched definitions set: verified with update_key and decoded (Verify's errors), usable
// by the signature engine and the network policy (their errors), created at most five
// minutes ahead of now, expiring after its creation and after now ("update expired or
// invalid timestamps").
Result<model::Definitions> CheckDefinitions(const secure::Envelope& fetched, std::string_view update_key,
                                            Time now);

// Definitions accepted by CheckDefinitions against the set stored before: the stored set
// must verify with update_key (Verify's error), and the fetched one must have a higher
// sequence or be byte for byte the stored payload ("definition rollback or sequence reuse
// rejected").
Error CheckDefinitionsRollback(const secure::Envelope& fetched, const model::Definitions& definitions,
                               const secure::Envelope& stored, std::string_view update_key);

// A fetched release manifest: verified with update_key and decoded (Verify's errors), with
// a sequence above 0, an expiry after its creation and after now, and a creation at most
// five minutes ahead of now ("invalid or expired release").
Result<model::Release> CheckRelease(const secure::Envelope& fetched, std::string_view update_key, Time now);

// A release accepted by CheckRelease against the manifest stored before: the stored one
// must verify with update_key (Verify's error); a lower sequence, or the same sequence with
// other payload bytes, is "release rollback rejected".
Error CheckReleaseRollback(const secure::Envelope& fetched, const model::Release& release,
                           const secure::Envelope& stored, std::string_view update_key);

// A maintenance permit for action ("stop" or "uninstall", else "invalid maintenance
// action" before any signature work): verified with licenses_key and decoded (Verify's
// errors), with an ID, naming device_id and action, not expired at now, issued at most 60
// seconds ahead of now and valid for at most 15 minutes ("maintenance permit invalid,
// expired or for a different device/action").
Result<model::Maintenance> CheckPermit(const secure::Envelope& envelope, std::string_view action,
                                       std::string_view licenses_key, std::string_view device_id, Time now);

// What a client reads the time from and writes its release and permit files through.
// Tests substitute either; the defaults are the system's.
struct ClientOptions {
  std::function<Time()> clock;                  // empty: Time::Now
  platform::FileSystem* file_system = nullptr;  // null: platform::SystemFileSystem()
};

// The stored definitions ready for scanning.
struct ScanDefinitions {
  model::Definitions record;  // rules left empty: the engine holds them
  std::unique_ptr<engine::Engine> engine;
  bool from_cache = false;  // the rules came from the definitions cache, undecoded
  ScanDefinitions();
  ScanDefinitions(ScanDefinitions&&) noexcept;
  ScanDefinitions& operator=(ScanDefinitions&&) noexcept;
  ~ScanDefinitions();
};

class Client {
 public:
  // Reads config.json of dir (the error of the read as it is), then checks the server
  // origin and the pinned keys. Creates nothing and reads no other file.
  static Result<std::unique_ptr<Client>> Open(const std::string& dir);

  // A client for dir with the given configuration, checked as Open checks it; reads and
  // writes nothing. Enrolment talks to the server before any config.json exists.
  static Result<std::unique_ptr<Client>> New(std::string dir, Config config, ClientOptions options = {});

  const std::string& dir() const { return dir_; }
  const Config& config() const { return config_; }
  // The current time, read once per call from the client's clock.
  Time Now() const { return clock_ ? clock_() : Time::Now(); }
  // The client's HTTP client, for exchanges with a framing of their own (downloads); its
  // settings are those of every request.
  const HttpClient& http() const { return *http_; }

  // One JSON exchange with the server: method on the origin followed by path. in is a
  // record to send as compact JSON, or nullptr for no body; out is a record to fill from
  // the answer, or nullptr to read and drop at most kMaxDiscardBytes of it. Errors: the
  // transport's, "server rejected <path>: HTTP <status>" outside 2xx (the body unread),
  // "response too large", or the decoder's.
  template <typename In, typename Out>
  Error Request(const Context& ctx, std::string_view method, std::string_view path, const In& in,
                Out&& out) const {
    std::string body;
    const std::string* body_ptr = nullptr;
    if constexpr (!std::is_null_pointer_v<In>) {
      auto text = json::Encode(in);
      if (!text.ok()) return text.error();
      body = std::move(*text);
      body_ptr = &body;
    }
    if constexpr (std::is_null_pointer_v<std::remove_cvref_t<Out>>) {
      return Exchange(ctx, method, path, body_ptr, nullptr);
    } else {
      const std::function<Error(std::string_view)> decode = [&out](std::string_view text) {
        return json::Decode(text, out);
      };
      return Exchange(ctx, method, path, body_ptr, &decode);
    }
  }

  // The stored definitions (definitions.json), verified with the update key and checked
  // the way an update checks them; out gets the record as far as it was decoded, also
  // together with an error (the zero record when reading or the signature failed).
  // Errors: the read's own (a missing file is recognisable with IsNotFound), Verify's,
  // the engine's or the policy's, "invalid definition timestamps", and with
  // allow_expired false "definitions expired".
  Error Definitions(bool allow_expired, model::Definitions& out) const;

  // Definitions followed by engine::New over its rules, with the same checks and errors,
  // for a scan: the decoded rules are kept in the definitions cache (definitions_cache.h)
  // and the compiled patterns in the pattern cache, so that a file seen before costs one
  // SHA-256 of its bytes and the loading of both, and no signature check or decoding. The
  // time window is checked every time. A cache that is missing, damaged or cannot be
  // written costs only the work it would have saved; the engine is the same either way.
  Result<ScanDefinitions> DefinitionsForScan(bool allow_expired) const;

  // Fetches GET /v1/definitions, checks it (signature, engine, policy, time window,
  // sequence against the stored set) and only then replaces definitions.json in one step.
  // On any failure the stored file is left exactly as it was.
  Result<model::Definitions> Update(const Context& ctx) const;

  // Records one event: completes a copy (program, message, level, device, time, fields
  // cut to their limits), appends it to the journal as one line, and spools it for upload.
  // Errors after the journal append ("event spool full; local event journal retained",
  // the spool's write error) leave the event journaled but not spooled.
  Error Event(const model::Event& event);

  // Hands every event that Event records, as completed (fields cut, level, device, time),
  // also to observer: before it is journaled, on the recording thread and under the event
  // lock, so that an observer sees the events one at a time and in the journal's order, and
  // sees them also when the journal cannot be written. The observer must not record events
  // itself. An empty observer removes the one installed. The service installs one to copy
  // events to the system's journal.
  using EventObserver = std::function<void(const model::Event& event)>;
  void ObserveEvents(EventObserver observer) {
    std::lock_guard lock(event_mu_);
    observer_ = std::move(observer);
  }

  // Uploads one batch: up to kMaxBatchEvents spool files, detections and tampering first
  // and the proxy's refusals last, each group in name order, as one JSON array to
  // POST /v1/events, removed after the server accepted them. No spool directory: success
  // without contacting the server.
  //
  // Nothing that no upload can carry blocks the spool: a file that cannot be read or
  // decoded, and an event that the server refuses as malformed (a 4xx answer other than
  // 401, 403, 408 and 429; the batch is halved until the refused events stand alone), is
  // moved to kSetAsideDir and named in report->set_aside, and the rest goes on. Transport
  // failures and the other answers leave every file for the next call.
  Error Flush(const Context& ctx, FlushReport* report = nullptr) const;

  // ---- Releases and the installed executable.
  //
  // A release manifest is accepted only when it verifies with the update key, its window
  // is sane (sequence above 0, expiry after creation and after now, creation at most five
  // minutes ahead of now, one reading of the clock) and it does not roll back release.json
  // (a lower sequence, or the same sequence with other bytes: "release rollback rejected").

  // Fetches and accepts the current release, then downloads this platform's executable
  // into destination, a new file (mode 0600; an existing file is never touched), checking
  // its size and SHA-256 as it streams; the file takes that name only once it is whole and
  // checked (secure::NewFile), and only then is the manifest stored as release.json. On
  // failure nothing is left at destination and release.json is as it was.
  Error Download(const Context& ctx, const std::string& destination) const;

  // Verifies the executable at path against the pinned installed-release.json, or, only
  // when that does not exist, against release.json: version "0.1.1", this platform's
  // artifact, size and SHA-256. Timestamps and sequence are not looked at.
  Error VerifySelf(const std::string& path) const;

  // Verifies path against release.json and pins that very manifest as
  // installed-release.json; on failure the pin is left as it was.
  Error PinInstallation(const std::string& path) const;

  // Setup's preparation: updates the definitions, accepts the current release, verifies
  // executable against it before anything is written, stores it as release.json and pins it.
  Error PrepareInstallation(const Context& ctx, const std::string& executable) const;

  // ---- Maintenance permits.
  //
  // A permit is accepted for an action ("stop" or "uninstall", else "invalid maintenance
  // action" before any signature work) when it verifies with the administration key, names
  // this device and that action, has an ID, has not expired, was issued at most 60 seconds
  // ahead of now and is valid for at most 15 minutes. Each permit ID is consumed once: a
  // marker created exclusively under used-permits/ is the only arbitration between
  // processes.

  // Reads the permit at path and consumes it here, with no staged request.
  Error ConsumeMaintenance(const std::string& path, std::string_view action) const;

  // Reads and accepts the permit at path and stages it for the running agent as
  // pending-maintenance.json with a fresh request ID, which it returns.
  Result<std::string> StageMaintenance(const std::string& path, std::string_view action) const;

  // The agent's poll: takes the staged request (the file's not-found error, recognisable
  // with IsNotFound, when there is none; a file that cannot be read or decoded stays and is
  // reported again), consumes its permit and returns the staged action. A request staged
  // while this runs is never lost: only the request that was taken is removed.
  Result<std::string> ProcessMaintenance() const;

  // Succeeds when the agent consumed exactly the request request_id staged for the permit
  // at path and action (the permit must still be valid): "request ID required", the
  // marker's not-found error before the agent took it, or "service did not consume this
  // maintenance request".
  Error ConfirmMaintenance(const std::string& path, std::string_view action,
                           std::string_view request_id) const;

 private:
  Client(std::string dir, Config config, std::unique_ptr<HttpClient> http, ClientOptions options)
      : dir_(std::move(dir)),
        config_(std::move(config)),
        http_(std::move(http)),
        clock_(std::move(options.clock)),
        fs_(options.file_system != nullptr ? *options.file_system : platform::SystemFileSystem()) {}

  struct AcceptedRelease {
    model::Release release;
    secure::Envelope envelope;  // as received
  };
  Result<AcceptedRelease> AcceptRelease(const Context& ctx) const;
  Error VerifyExecutable(const std::string& path, const std::string& manifest) const;
  Result<model::Maintenance> VerifyMaintenance(const secure::Envelope& envelope,
                                               std::string_view action) const;
  Error ConsumePermit(const secure::Envelope& envelope, std::string_view action,
                      std::string_view request_id) const;

  // status, when given, gets the answer's HTTP status (0 when none came).
  Error Exchange(const Context& ctx, std::string_view method, std::string_view path, const std::string* body,
                 const std::function<Error(std::string_view)>* decode, int* status = nullptr) const;

  // One spool file of an upload, by its name in the spool.
  struct SpooledEvent {
    std::string name;
    model::Event event;
  };
  Error Upload(const Context& ctx, std::span<const SpooledEvent> batch, FlushReport& done) const;
  Error SetAside(const std::string& name, std::string_view why, FlushReport& done) const;
  std::string PathOf(std::string_view name) const;
  // The configured origin followed by path.
  std::string URLOf(std::string_view path) const;

  std::string dir_;
  Config config_;
  std::unique_ptr<HttpClient> http_;
  std::function<Time()> clock_;  // empty: the system clock
  platform::FileSystem& fs_;     // release and permit files are written through it
  std::mutex event_mu_;          // serialises Event: rotation, append and spooling never interleave
  EventObserver observer_;       // guarded by event_mu_; called by Event under it
};

}  // namespace kesto::client
