#pragma once
// The management client of one state directory: its configuration (server origin, device
// identifier, bearer token, pinned keys), read once at opening and never changed, and the
// JSON exchange with the management server. What it fetches is checked and kept by the
// stores of the state directory (state/), which know nothing of the exchange.
//
// One Client serves every worker of a process: all operations may be called from any
// thread at once (Event serialises itself; the others share nothing mutable).

#include <cstdint>
#include <functional>
#include <memory>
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
#include "client/http.h"
#include "model/records.h"
#include "platform/file_system.h"
#include "secure/envelope.h"
#include "state/definitions.h"
#include "state/events.h"
#include "state/permits.h"
#include "state/release.h"

namespace kesto::client {

inline constexpr std::string_view kConfigFile = "config.json";

// The largest executable a release may offer for download (128 MiB).
inline constexpr int64_t kMaxArtifactBytes = 134'217'728;

// Answers larger than this are refused when decoded ("response too large"); answers that
// are not decoded are read up to kMaxDiscardBytes and the rest is left unread.
inline constexpr size_t kMaxResponseBytes = 33'554'432;
inline constexpr size_t kMaxDiscardBytes = 1'048'576;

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

// "server rejected <path>: HTTP <status>": how Request refuses an answer outside 2xx.
Error ServerRejected(std::string_view path, int status);

// "server must be an HTTPS origin without credentials, path or query", or
// "HTTP allowed only on loopback; use HTTPS"; empty when raw is an acceptable origin.
Error ValidateURL(std::string_view raw);

// A bearer token as it can travel in a header line: "invalid bearer token" when it holds a
// control character (a byte below 0x20, or 0x7f).
Error ValidateToken(std::string_view token);

// What Open and New check of a configuration, in this order: the origin (ValidateURL), the
// pinned keys (Trust::Validate), the token (ValidateToken).
Error ValidateConfig(const Config& config);

// What a client reads the time from, writes its state files through, and asks of the
// definitions it reads and stores. Tests substitute the first two; their defaults are the
// system's.
struct ClientOptions {
  std::function<Time()> clock;                  // empty: Time::Now
  platform::FileSystem* file_system = nullptr;  // null: platform::SystemFileSystem()
  // What the users of definitions (the signature engine, the network policy) require of a
  // set: scan::UsersOfDefinitions() (scan::WithDefinitionUsers) for every client that reads
  // or updates definitions. Without a check, Definitions and Update accept nothing.
  state::DefinitionsUsers definitions;
};

// The exchange with the server together with the stores of the state directory
// (state/*.h): every operation that needs both is a few lines here, fetching through the
// exchange and checking and storing through a store.
class Client {
 public:
  // Reads config.json of dir (the error of the read as it is), then checks the server
  // origin and the pinned keys. Creates nothing and reads no other file.
  static Result<std::unique_ptr<Client>> Open(const std::string& dir, ClientOptions options = {});

  // A client for dir with the given configuration, checked as Open checks it; reads and
  // writes nothing. Enrolment talks to the server before any config.json exists.
  static Result<std::unique_ptr<Client>> New(std::string dir, Config config, ClientOptions options = {});

  const std::string& dir() const { return dir_; }
  const Config& config() const { return config_; }
  // The current time, read once per call from the client's clock.
  Time Now() const { return clock_(); }
  // The client's HTTP client, for exchanges with a framing of their own (downloads); its
  // settings are those of every request.
  const HttpClient& http() const { return *http_; }
  // The definitions store of the state directory, for readers with needs of their own
  // (scan/definitions.h)
  const state::DefinitionsStore& definitions_store() const { return definitions_; }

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

  // The stored definitions (state::DefinitionsStore::Read).
  Error Definitions(bool allow_expired, model::Definitions& out) const {
    return definitions_.Read(allow_expired, out);
  }

  // Fetches GET /v1/definitions, checks it (signature, users, time window, sequence
  // against the stored set) and only then replaces definitions.json in one step
  // (state::DefinitionsStore::Replace). On any failure the stored file is left exactly as
  // it was.
  Result<model::Definitions> Update(const Context& ctx) const;

  // Records one event (state::EventJournal::Record): completed, journaled and spooled.
  // Errors after the journal append (state::ErrSpoolFull, the spool's write error) leave
  // the event journaled but not spooled.
  Error Event(const model::Event& event) { return journal_.Record(event); }
  // Records several events as Event would one after another, their flushes gathered
  // (state::EventJournal::RecordAll): one result per event.
  std::vector<Error> Events(std::span<const model::Event> events) { return journal_.RecordAll(events); }

  // Hands every event that Event records, as completed (fields cut, level, device, time),
  // also to observer: before it is journaled, on the recording thread and under the event
  // lock, so that an observer sees the events one at a time and in the journal's order, and
  // sees them also when the journal cannot be written. The observer must not record events
  // itself. An empty observer removes the one installed. The service installs one to copy
  // events to the system's journal.
  using EventObserver = state::EventJournal::Observer;
  void ObserveEvents(EventObserver observer) { journal_.Observe(std::move(observer)); }

  // Uploads one batch (state::EventSpool::NextBatch) as one JSON array to POST /v1/events,
  // its files removed after the server accepted them. No spool directory: success without
  // contacting the server.
  //
  // Nothing that no upload can carry blocks the spool: a file that cannot be read or
  // decoded, and an event that the server refuses as malformed (a 4xx answer other than
  // 401, 403, 408 and 429; the batch is halved until the refused events stand alone), is
  // moved to state::kSetAsideDir and named in report->set_aside, and the rest goes on.
  // Transport failures and the other answers leave every file for the next call.
  Error Flush(const Context& ctx, FlushReport* report = nullptr) const;

  // ---- Releases and the installed executable (state/release.h).

  // Fetches and accepts the current release, then downloads this platform's executable
  // into destination, a new file (mode 0600; an existing file is never touched), checking
  // its size and SHA-256 as it streams; the file takes that name only once it is whole and
  // checked (secure::NewFile), and only then is the manifest stored as release.json. On
  // failure nothing is left at destination and release.json is as it was.
  Error Download(const Context& ctx, const std::string& destination) const;

  // Verifies the executable at path against the pinned manifest (state::ReleaseStore::VerifySelf).
  Error VerifySelf(const std::string& path) const { return releases_.VerifySelf(path); }

  // Verifies path against release.json and pins that very manifest (state::ReleaseStore::Pin).
  Error PinInstallation(const std::string& path) const { return releases_.Pin(path); }

  // Setup's preparation: updates the definitions, accepts the current release, verifies
  // executable against it before anything is written, stores it as release.json and pins it.
  Error PrepareInstallation(const Context& ctx, const std::string& executable) const;

  // ---- Maintenance permits (state/permits.h), for this device and the pinned
  // administration key.

  Error ConsumeMaintenance(const std::string& path, std::string_view action) const {
    return permits_.Consume(path, action);
  }
  Result<std::string> StageMaintenance(const std::string& path, std::string_view action) const {
    return permits_.Stage(path, action);
  }
  Result<std::string> ProcessMaintenance() const { return permits_.Process(); }
  Error ConfirmMaintenance(const std::string& path, std::string_view action,
                           std::string_view request_id) const {
    return permits_.Confirm(path, action, request_id);
  }

 private:
  Client(std::string dir, Config config, std::unique_ptr<HttpClient> http, ClientOptions options);

  // GET /v1/release, accepted by the release store.
  struct AcceptedRelease {
    model::Release release;
    secure::Envelope envelope;  // as received
  };
  Result<AcceptedRelease> AcceptRelease(const Context& ctx) const;

  // status, when given, gets the answer's HTTP status (0 when none came).
  Error Exchange(const Context& ctx, std::string_view method, std::string_view path, const std::string* body,
                 const std::function<Error(std::string_view)>* decode, int* status = nullptr) const;

  Error Upload(const Context& ctx, std::span<const state::EventSpool::Spooled> batch,
               FlushReport& done) const;
  // The configured origin followed by path.
  std::string URLOf(std::string_view path) const;

  const std::string dir_;
  const Config config_;
  const std::unique_ptr<HttpClient> http_;
  const std::function<Time()> clock_;  // never empty: Time::Now when none was given
  platform::FileSystem& fs_;           // the state files are written through it
  const state::DefinitionsStore definitions_;
  const state::ReleaseStore releases_;
  const state::Permits permits_;
  const state::EventSpool spool_;
  state::EventJournal journal_;  // serialises Event itself (its lock)
};

}  // namespace kesto::client
