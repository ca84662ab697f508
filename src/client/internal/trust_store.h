#pragma once
// Where the HTTP client finds the certificates it trusts: the operating system's store,
// each platform in its own way (posix/, windows/).

#include <curl/curl.h>

#include "base/error.h"
#include "client/internal/curl_library.h"

namespace kesto::client {

// Points the handle at the system's trust store; an error when libcurl refuses the setting.
Error UseSystemTrustStore(const CurlLibrary& curl, CURL* easy);

}  // namespace kesto::client
