#include "client/internal/trust_store.h"

namespace kesto::client {

// Windows keeps its roots in the system certificate store; libcurl reads it when asked,
// whichever TLS backend it was built with.
Error UseSystemTrustStore(const CurlLibrary& curl, CURL* easy) {
  if (curl.easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) != CURLE_OK) {
    return Error::Message("cannot use the system certificate store");
  }
  return Error();
}

}  // namespace kesto::client
