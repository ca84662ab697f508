#pragma once
// The management server's endpoints, served from one directory:
//
//   definitions.json         GET /v1/definitions   the signed definitions envelope
//   release.json             GET /v1/release       the signed release manifest envelope
//   artifacts/<sha256>       GET /v1/artifacts/<sha256>
//   events.ndjson            POST /v1/events       every received event, one line each
//   tokens/<sha256>.json     POST /v1/enrol        one file per issued device token
//
// The signed files are made by the administrator's tool and served byte for byte; the
// server holds no signing key. With tokens required (the default), every endpoint but
// enrolment wants "Authorization: Bearer <token>" with a token that enrolment issued;
// tokens are stored only as their SHA-256, and deleting a token's file revokes it.
// Enrolment is open to any device unless an enrolment code is set, which a device must
// then present as its bearer credential on POST /v1/enrol.
//
// Route, method and credential are judged from the head alone (Admit), before a body is
// read; one upload of events is at most kMaxEventsBodyBytes and kMaxEventsPerRequest
// events whose fields keep to the limits the agent cuts them to (413 and 400 beyond).
//
// Thread-safe: Admit and Handle may run on several threads at once.

#include <mutex>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "server/http_server.h"

namespace kesto::tools {

// The bounds of one request's body: an upload of events, and anything else.
inline constexpr size_t kMaxEventsBodyBytes = 8'388'608;
inline constexpr size_t kMaxEventsPerRequest = 1000;
inline constexpr size_t kMaxOtherBodyBytes = 65'536;

struct ManagementOptions {
  std::string dir;
  bool require_tokens = true;
  std::string enrolment_code;  // empty: any device may enrol
  // false: only the four endpoints every management server has (definitions, events,
  // release, artifacts); /v1/enrol is then "not found", as on a server that issues no
  // tokens.
  bool enrolment = true;
};

// What the server keeps of one issued token.
struct TokenRecord {
  std::string device_id;
  Time issued;
};

constexpr auto JsonFields(const TokenRecord*) {
  return std::tuple{json::Field{"device_id", &TokenRecord::device_id},
                    json::Field{"issued_at", &TokenRecord::issued}};
}

class Management {
 public:
  explicit Management(ManagementOptions options) : options_(std::move(options)) {}

  // The answer to a request from its head alone when it is refused (404, 405, 401),
  // else the body limit of its route. Handle judges a whole request the same way.
  Admission Admit(const ServerRequest& head) const;

  ServerResponse Handle(const ServerRequest& request);

  // Issues a new token for device_id and records it, as enrolment does.
  Result<std::string> IssueToken(const std::string& device_id);

 private:
  bool Authorized(const ServerRequest& request) const;
  std::string PathOf(std::string_view name) const;
  ServerResponse ServeFile(const std::string& path, std::string_view content_type) const;
  ServerResponse ReceiveEvents(const ServerRequest& request);
  ServerResponse Enrol(const ServerRequest& request);

  ManagementOptions options_;
  std::mutex events_mu_;  // one batch's lines stay together in events.ndjson
};

}  // namespace kesto::tools
