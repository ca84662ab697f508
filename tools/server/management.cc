#include "server/management.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/hex.h"
#include "client/enrol.h"
#include "model/records.h"
#include "platform/file_system.h"
#include "secure/files.h"
#include "state/events.h"

namespace kesto::tools {
namespace {

constexpr std::string_view kArtifactsPrefix = "/v1/artifacts/";

ServerResponse MethodNotAllowed(std::string_view allowed) {
  ServerResponse response = ServerResponse::Problem(405, "method not allowed");
  response.headers.emplace_back("Allow", std::string(allowed));
  return response;
}

ServerResponse Unauthorized() {
  ServerResponse response = ServerResponse::Problem(401, "a valid device token is required");
  response.headers.emplace_back("WWW-Authenticate", "Bearer");
  return response;
}

// The bearer credential of the request: exactly one Authorization header, "Bearer " and
// a non-empty token; empty otherwise.
std::string BearerToken(const ServerRequest& request) {
  const auto values = request.HeaderValues("Authorization");
  if (values.size() != 1) return std::string();
  constexpr std::string_view kScheme = "Bearer ";
  if (!values[0].starts_with(kScheme)) return std::string();
  return values[0].substr(kScheme.size());
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the JSON array in text has more than limit elements, told by one pass over the
// bytes that builds nothing: decoding a few megabytes of "{}," would otherwise make
// millions of events before any could be counted. Text that is no array, or is broken, is
// left to the decoder to refuse.
bool MoreElementsThan(std::string_view text, size_t limit) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return false;
  size_t depth = 0;
  size_t elements = 0;
  bool in_string = false;
  bool expect = true;  // at depth 1: the next value begins an element
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (depth == 1 && expect && !IsSpace(c) && c != ']') {
      if (++elements > limit) return true;
      expect = false;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0 || --depth == 0) return false;
        break;
      case ',':
        if (depth == 1) expect = true;
        break;
      default:
        break;
    }
  }
  return false;
}

// The first field of event beyond the limit the agent cuts it to, or nullptr. The fields
// that the agent fills itself are held to what it writes there.
const char* FieldTooLong(const model::Event& event) {
  constexpr size_t kShortField = 64;  // a level, a program name, a device ID, a digest
  if (event.path.size() > state::kMaxEventPath) return "path";
  if (event.detail.size() > state::kMaxEventDetail) return "detail";
  if (event.name.size() > state::kMaxEventName) return "name";
  if (event.type.size() > state::kMaxEventType) return "type";
  if (event.action.size() > state::kMaxEventAction) return "action";
  if (event.message.size() > state::kMaxEventMessage) return "message";
  if (event.program.size() > kShortField) return "program";
  if (event.level.size() > kShortField) return "level";
  if (event.device_id.size() > kShortField) return "device_id";
  if (event.sha256.size() > kShortField) return "sha256";
  return nullptr;
}

// Compares secrets through their digests, so the time taken says nothing about how much
// of a guess was right.
bool SameSecret(std::string_view a, std::string_view b) { return secure::Hash(a) == secure::Hash(b); }

}  // namespace

std::string Management::PathOf(std::string_view name) const {
  return (std::filesystem::path(options_.dir) / name).string();
}

bool Management::Authorized(const ServerRequest& request) const {
  if (!options_.require_tokens) return true;
  const std::string token = BearerToken(request);
  if (token.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(PathOf("tokens/" + secure::Hash(token) + ".json"), ec);
}

ServerResponse Management::ServeFile(const std::string& path, std::string_view content_type) const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return ServerResponse::Problem(404, "not found");
  ServerResponse response;
  response.content_type = std::string(content_type);
  response.file = path;
  return response;
}

Result<std::string> Management::IssueToken(const std::string& device_id) {
  if (!client::IsDeviceID(device_id)) return Error::Message("invalid device ID");
  auto random = secure::Random();
  if (!random.ok()) return random.error();
  std::string token = std::move(*random);
  const TokenRecord record{device_id, Time::Now()};
  if (Error err = secure::WriteJSON(PathOf("tokens/" + secure::Hash(token) + ".json"), record); !err.ok())
    return err;
  return token;
}

ServerResponse Management::Enrol(const ServerRequest& request) {
  client::EnrolRequest asked;
  if (Error err = json::Decode(request.body, asked); !err.ok())
    return ServerResponse::Problem(400, err.text());
  if (!client::IsDeviceID(asked.device_id)) return ServerResponse::Problem(400, "invalid device ID");

  client::EnrolAnswer answer;
  if (options_.require_tokens) {
    auto token = IssueToken(asked.device_id);
    if (!token.ok()) return ServerResponse::Problem(500, "cannot record the token");
    answer.token = std::move(*token);
  }
  auto body = json::Encode(answer);
  if (!body.ok()) return ServerResponse::Problem(500, "cannot encode the answer");
  ServerResponse response;
  response.body = std::move(*body);
  return response;
}

ServerResponse Management::ReceiveEvents(const ServerRequest& request) {
  if (MoreElementsThan(request.body, kMaxEventsPerRequest)) {
    return ServerResponse::Problem(
        413, "more than " + std::to_string(kMaxEventsPerRequest) + " events in one request");
  }
  std::vector<model::Event> events;
  if (Error err = json::Decode(request.body, events); !err.ok())
    return ServerResponse::Problem(400, err.text());
  // Counted again on what was decoded, should the scan and the decoder ever disagree.
  if (events.size() > kMaxEventsPerRequest) {
    return ServerResponse::Problem(
        413, "more than " + std::to_string(kMaxEventsPerRequest) + " events in one request");
  }
  for (const auto& event : events) {
    if (const char* field = FieldTooLong(event); field != nullptr) {
      return ServerResponse::Problem(400, std::string("event field too long: ") + field);
    }
  }
  std::string lines;
  for (const auto& event : events) {
    auto line = json::Encode(event);
    if (!line.ok()) return ServerResponse::Problem(400, line.error().text());
    lines += *line;
    lines += '\n';
  }
  if (!lines.empty()) {
    std::lock_guard lock(events_mu_);
    if (Error err = platform::SystemFileSystem().Append(PathOf("events.ndjson"), lines); !err.ok()) {
      return ServerResponse::Problem(500, "cannot keep the events");
    }
  }
  ServerResponse response;
  response.status = 204;
  response.content_type.clear();
  return response;
}

Admission Management::Admit(const ServerRequest& head) const {
  const auto refuse = [](ServerResponse answer) {
    Admission admission;
    admission.answer = std::move(answer);
    return admission;
  };
  const auto admit = [](size_t max_body) {
    Admission admission;
    admission.max_body = max_body;
    return admission;
  };
  const std::string_view path = head.path();
  if (path == client::kEnrolPath && options_.enrolment) {
    if (head.method != "POST") return refuse(MethodNotAllowed("POST"));
    if (!options_.enrolment_code.empty() && !SameSecret(BearerToken(head), options_.enrolment_code)) {
      return refuse(Unauthorized());
    }
    return admit(kMaxOtherBodyBytes);
  }

  const bool known = path == "/v1/definitions" || path == "/v1/release" || path == "/v1/events" ||
                     path.starts_with(kArtifactsPrefix);
  if (!known) return refuse(ServerResponse::Problem(404, "not found"));
  if (!Authorized(head)) return refuse(Unauthorized());

  if (path == "/v1/events") {
    if (head.method != "POST") return refuse(MethodNotAllowed("POST"));
    return admit(kMaxEventsBodyBytes);
  }
  if (head.method != "GET") return refuse(MethodNotAllowed("GET"));
  return admit(kMaxOtherBodyBytes);
}

ServerResponse Management::Handle(const ServerRequest& request) {
  Admission admission = Admit(request);
  if (admission.answer) return std::move(*admission.answer);
  if (request.body.size() > admission.max_body) return ServerResponse::Problem(413, "request body too large");

  const std::string_view path = request.path();
  if (path == client::kEnrolPath && options_.enrolment) return Enrol(request);
  if (path == "/v1/events") return ReceiveEvents(request);
  if (path == "/v1/definitions") return ServeFile(PathOf("definitions.json"), "application/json");
  if (path == "/v1/release") return ServeFile(PathOf("release.json"), "application/json");
  // Only a digest names an artifact: nothing else can reach a file through this path.
  const std::string_view digest = path.substr(kArtifactsPrefix.size());
  if (!IsDigestText(digest)) return ServerResponse::Problem(404, "not found");
  return ServeFile(PathOf("artifacts/" + std::string(digest)), "application/octet-stream");
}

}  // namespace kesto::tools
