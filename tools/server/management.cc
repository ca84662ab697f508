#include "server/management.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/hex.h"
#include "client/enrol.h"
#include "client/journal_file.h"
#include "model/records.h"
#include "secure/files.h"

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
  std::string token = secure::Random();
  const TokenRecord record{device_id, Time::Now()};
  if (Error err = secure::WriteJSON(PathOf("tokens/" + secure::Hash(token) + ".json"), record); !err.ok()) return err;
  return token;
}

ServerResponse Management::Enrol(const ServerRequest& request) {
  if (!options_.enrolment_code.empty() && !SameSecret(BearerToken(request), options_.enrolment_code)) {
    return Unauthorized();
  }
  client::EnrolRequest asked;
  if (Error err = json::Decode(request.body, asked); !err.ok()) return ServerResponse::Problem(400, err.text());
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
  std::vector<model::Event> events;
  if (Error err = json::Decode(request.body, events); !err.ok()) return ServerResponse::Problem(400, err.text());
  std::string lines;
  for (const auto& event : events) {
    auto line = json::Encode(event);
    if (!line.ok()) return ServerResponse::Problem(400, line.error().text());
    lines += *line;
    lines += '\n';
  }
  if (!lines.empty()) {
    std::lock_guard lock(events_mu_);
    if (Error err = client::AppendOnce(PathOf("events.ndjson"), lines); !err.ok()) {
      return ServerResponse::Problem(500, "cannot keep the events");
    }
  }
  ServerResponse response;
  response.status = 204;
  response.content_type.clear();
  return response;
}

ServerResponse Management::Handle(const ServerRequest& request) {
  const std::string_view path = request.path();
  if (path == client::kEnrolPath) {
    if (request.method != "POST") return MethodNotAllowed("POST");
    return Enrol(request);
  }

  const bool known = path == "/v1/definitions" || path == "/v1/release" || path == "/v1/events" ||
                     path.starts_with(kArtifactsPrefix);
  if (!known) return ServerResponse::Problem(404, "not found");
  if (!Authorized(request)) return Unauthorized();

  if (path == "/v1/events") {
    if (request.method != "POST") return MethodNotAllowed("POST");
    return ReceiveEvents(request);
  }
  if (request.method != "GET") return MethodNotAllowed("GET");
  if (path == "/v1/definitions") return ServeFile(PathOf("definitions.json"), "application/json");
  if (path == "/v1/release") return ServeFile(PathOf("release.json"), "application/json");
  // Only a digest names an artifact: nothing else can reach a file through this path.
  const std::string_view digest = path.substr(kArtifactsPrefix.size());
  if (!IsDigestText(digest)) return ServerResponse::Problem(404, "not found");
  return ServeFile(PathOf("artifacts/" + std::string(digest)), "application/octet-stream");
}

}  // namespace kesto::tools
