#pragma once
// A certificate authority made at test time with OpenSSL, and a server certificate that it
// signed for localhost, 127.0.0.1 and ::1, as PEM files in a private temporary directory.
// Clients trust the CA through SSL_CERT_FILE (ScopedEnv), never through the system store.

#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kesto::testing {

class TestCA {
 public:
  // Fails the calling test when OpenSSL cannot make the certificates.
  TestCA();

  const std::string& ca_file() const { return ca_file_; }      // the CA certificate
  const std::string& cert_file() const { return cert_file_; }  // the server certificate
  const std::string& key_file() const { return key_file_; }    // the server's private key
  // A directory holding the CA certificate under its subject hash, as OpenSSL looks
  // certificates up in SSL_CERT_DIR.
  const std::string& ca_dir() const { return ca_dir_; }

 private:
  TempDir dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
  std::string ca_dir_;
};

}  // namespace kesto::testing
