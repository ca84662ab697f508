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
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "client/http.h"
#include "model/records.h"
#include "secure/envelope.h"

namespace kesto::client {

inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kDefinitionsFile = "definitions.json";
inline constexpr std::string_view kJournalFile = "events.ndjson";
inline constexpr std::string_view kJournalPrevious = "events.ndjson.1";
inline constexpr std::string_view kSpoolDir = "pending";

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
                    json::Field{"rules", &UpdateSummary::rules}, json::Field{"sequence", &UpdateSummary::sequence}};
}

UpdateSummary Summarize(const model::Definitions& definitions);

// "server must be an HTTPS origin without credentials, path or query", or
// "HTTP allowed only on loopback; use HTTPS"; empty when raw is an acceptable origin.
Error ValidateURL(std::string_view raw);

// The fields of an event, cut to their limits and cleaned of the broken UTF-8 that a cut
// leaves: a field over its limit keeps its first limit bytes and then loses every invalid
// UTF-8 sequence among them, so that a character cut in two disappears whole.
std::string CutField(std::string_view text, size_t limit);

class Client {
 public:
  // Reads config.json of dir (the error of the read as it is), then checks the server
  // origin and the pinned keys. Creates nothing and reads no other file.
  static Result<std::unique_ptr<Client>> Open(const std::string& dir);

  // A client for dir with the given configuration, checked as Open checks it; reads and
  // writes nothing. Enrolment talks to the server before any config.json exists.
  static Result<std::unique_ptr<Client>> New(std::string dir, Config config);

  const std::string& dir() const { return dir_; }
  const Config& config() const { return config_; }
  // The client's HTTP client, for exchanges with a framing of their own (downloads); its
  // settings are those of every request.
  const HttpClient& http() const { return *http_; }

  // One JSON exchange with the server: method on the origin followed by path. in is a
  // record to send as compact JSON, or nullptr for no body; out is a record to fill from
  // the answer, or nullptr to read and drop at most kMaxDiscardBytes of it. Errors: the
  // transport's, "server rejected <path>: HTTP <status>" outside 2xx (the body unread),
  // "response too large", or the decoder's.
  template <typename In, typename Out>
  Error Request(const Context& ctx, std::string_view method, std::string_view path, const In& in, Out&& out) const {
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

  // Fetches GET /v1/definitions, checks it (signature, engine, policy, time window,
  // sequence against the stored set) and only then replaces definitions.json in one step.
  // On any failure the stored file is left exactly as it was.
  Result<model::Definitions> Update(const Context& ctx) const;

  // Records one event: completes a copy (program, message, level, device, time, fields
  // cut to their limits), appends it to the journal as one line, and spools it for upload.
  // Errors after the journal append ("event spool full; local event journal retained",
  // the spool's write error) leave the event journaled but not spooled.
  Error Event(const model::Event& event);

  // Uploads one batch: up to kMaxBatchEvents spool files in name order, as one JSON
  // array to POST /v1/events, removed after the server accepted them. No spool directory:
  // success without contacting the server.
  Error Flush(const Context& ctx) const;

 private:
  Client(std::string dir, Config config, std::unique_ptr<HttpClient> http)
      : dir_(std::move(dir)), config_(std::move(config)), http_(std::move(http)) {}

  Error Exchange(const Context& ctx, std::string_view method, std::string_view path, const std::string* body,
                 const std::function<Error(std::string_view)>* decode) const;
  std::string PathOf(std::string_view name) const;

  std::string dir_;
  Config config_;
  std::unique_ptr<HttpClient> http_;
  std::mutex event_mu_;  // serialises Event: rotation, append and spooling never interleave
};

}  // namespace kesto::client
