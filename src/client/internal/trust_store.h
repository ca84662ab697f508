#pragma once
// Where the HTTP client finds the certificates it trusts: the operating system's store,
// each platform in its own way (posix/, windows/).

#include <curl/curl.h>

#include <string>

#include "base/error.h"
#include "client/internal/curl_library.h"

namespace kesto::client {

// Points the handle at the system's trust store; an error when libcurl refuses the setting.
Error UseSystemTrustStore(const CurlLibrary& curl, CURL* easy);

// Why a certificate could not be verified, when the trust store itself is at fault: the
// file named by SSL_CERT_FILE is missing ("the certificate file <path> named by
// SSL_CERT_FILE is missing") or cannot be read (with the system's words). Empty when
// SSL_CERT_FILE is unset or its file is readable.
std::string TrustStoreProblem();

}  // namespace kesto::client
