#pragma once
// Enrolment: how a device gets its config.json for a management server.
//
// The pinned keys never come from the server: the caller brings them from a trusted
// source (the organisation profile that setup reads, or the administrator). The server is
// asked only for this device's bearer token:
//
//   POST /v1/enrol   {"device_id": "<64 hex>"}   ->   200 {"token": "<token>"}
//
// sent with the same framing as every other request, so over HTTPS with the system's
// trust store; when the server hands out tokens only against an enrolment code, the code
// travels as the bearer credential of this one request. A server that needs no tokens
// answers with an empty token. A server that has no such endpoint at all (it serves only
// definitions, events, releases and artifacts) answers 404 or 405: it issues no tokens
// either, so the device is configured with an empty token there too.
//
// The device identifier is made once and kept: enrolling a directory again (another
// server, new keys, a fresh token) keeps the device_id already in its config.json, so
// that permits issued for this device stay valid.

#include <string>
#include <tuple>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "client/client.h"
#include "secure/envelope.h"

namespace kesto::client {

inline constexpr std::string_view kEnrolPath = "/v1/enrol";

struct EnrolRequest {
  std::string device_id;
};

constexpr auto JsonFields(const EnrolRequest*) { return std::tuple{json::Field{"device_id", &EnrolRequest::device_id}}; }

struct EnrolAnswer {
  std::string token;
};

constexpr auto JsonFields(const EnrolAnswer*) { return std::tuple{json::Field{"token", &EnrolAnswer::token}}; }

struct Enrolment {
  std::string server;   // the origin, as the profile or --server names it
  secure::Trust trust;  // the two pinned keys, from a trusted source
  std::string code;     // the server's enrolment code; empty when it asks for none
};

// What Enrol found out about the server, for the caller to tell the user.
struct EnrolReport {
  // 404 or 405 when the server refused the enrolment request as unknown to it and the
  // configuration was written with an empty token; 0 otherwise.
  int without_enrolment_status = 0;

  // The line that tells the user so ("the server has no enrolment endpoint (POST /v1/enrol
  // answered HTTP 404): this device is configured without a bearer token"); empty when the
  // server had one.
  std::string Notice() const;
};

// True for 64 lower-case hexadecimal characters, the form of every device identifier.
bool IsDeviceID(std::string_view text);

// Enrols the state directory dir: checks the origin and the keys, keeps the device_id of
// an existing config.json (a new Random one otherwise), asks the server for the token and
// writes config.json (mode 0600, atomically) with the origin stored without a trailing
// "/". Returns the configuration written; report, when given, says whether the server had
// no enrolment endpoint (404 or 405: written with an empty token). Errors: the origin's or
// the keys' check, the read of an existing config.json that cannot be decoded (the
// device's identity is not thrown away on a guess), the request's other failures
// ("enrol: %w"), "enrol: invalid bearer token" for a token that ValidateToken refuses, or
// the write's; nothing is written on failure.
Result<Config> Enrol(const Context& ctx, const std::string& dir, const Enrolment& enrolment,
                     EnrolReport* report = nullptr);

}  // namespace kesto::client
