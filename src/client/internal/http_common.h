#pragma once
// What both platforms' HTTP clients (posix/http.cc over libcurl, windows/http.cc over
// WinHTTP) decide alike: which answers are redirects, and the words of the failures that
// callers and logs see, so that an exchange fails the same way on either platform.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "client/http.h"

namespace kesto::client {

// A client like HttpClient::New's whose one limit for the whole exchange is limit rather
// than HttpClient::kTimeout: the limit's own tests run in seconds.
Result<std::unique_ptr<HttpClient>> NewHttpClient(std::chrono::milliseconds limit);

// "<method> <url>", the context of every error of one exchange.
std::string ExchangeName(const HttpRequest& request);

// The answers that ask a client to go elsewhere for the same resource (301, 302, 303, 307,
// 308) when they name where; 300, 304, 305 and 306 are not redirects a client follows on
// its own and reach the sink like any other answer.
bool IsRefusedRedirect(long status, bool has_location);

// "<what>: redirects are forbidden".
Error RedirectForbidden(std::string_view what);

// "<what>: the server sent no answer": the connection ended before a final answer's head.
Error NoAnswer(std::string_view what);

// "<what>: <detail>" with the HTTP stack's own words, the first letter lowered and a
// trailing line end dropped (the stacks' messages start with a capital, this system's in
// lower case), of the given kind.
Error TransportFailure(std::string_view what, std::string detail, ErrorKind kind);

}  // namespace kesto::client
