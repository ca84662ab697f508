#include "client/internal/trust_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/syserror.h"

namespace kesto::client {

// libcurl's own default is the distribution's bundle and certificate directory. OpenSSL
// programs, and the HTTPS stacks of other languages on Linux, let SSL_CERT_FILE and
// SSL_CERT_DIR replace those defaults; honouring them here makes the agent trust what the
// rest of the machine trusts (and lets a test CA be trusted without touching the system).
//
// As with OpenSSL's own defaults, a named file that cannot be read contributes nothing:
// it does not fail the exchange when SSL_CERT_DIR has the certificate, and it does not
// bring the distribution's bundle back either.
Error UseSystemTrustStore(const CurlLibrary& curl, CURL* easy) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    const char* bundle = ::access(file, R_OK) == 0 ? file : nullptr;
    if (curl.easy_setopt(easy, CURLOPT_CAINFO, bundle) != CURLE_OK) {
      return Error::Message("cannot use the certificate file named by SSL_CERT_FILE");
    }
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    // OpenSSL reads a colon-separated list of directories here, as SSL_CERT_DIR allows.
    if (curl.easy_setopt(easy, CURLOPT_CAPATH, dir) != CURLE_OK) {
      return Error::Message("cannot use the certificate directories named by SSL_CERT_DIR");
    }
  }
  return Error();
}

std::string TrustStoreProblem() {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file == nullptr || *file == '\0' || ::access(file, R_OK) == 0) return "";
  const int code = errno;
  const std::string named = "the certificate file " + std::string(file) + " named by SSL_CERT_FILE";
  if (code == ENOENT) return named + " is missing";
  return named + " cannot be read: " + SystemErrorText(code);
}

}  // namespace kesto::client
