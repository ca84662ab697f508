// HTTPS through WinHTTP: the system's trust store decides. The servers are `openssl
// s_server` processes that ctest starts on the Linux side (tls_server.sh), each with a
// certificate from a test CA of its own; the directory they describe themselves in comes
// in KESTO_TLS_SERVER_DIR. A CA is trusted by adding it to the Root store of the test's
// own Wine prefix, and removed again at the end.

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "client/http.h"

namespace kesto::client {
namespace {

class BodySink : public ResponseSink {
 public:
  Error OnStatus(int status) override {
    status_ = status;
    return Error();
  }
  Result<Flow> OnBody(std::string_view piece) override {
    body_.append(piece);
    return Flow::kMore;
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::string body_;
};

// The test servers' directory, or empty when the test runs outside ctest's fixture.
std::string ServerDir() {
  const char* dir = std::getenv("KESTO_TLS_SERVER_DIR");
  return dir != nullptr ? std::string(dir) : std::string();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string OriginOf(const std::string& dir, const std::string& name, const std::string& host) {
  std::string port = ReadWhole(dir + "/" + name + ".port");
  while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
  return "https://" + host + ":" + port;
}

// A CA certificate in the current user's Root store for as long as the object lives.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& der) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_ == nullptr) {
      ADD_FAILURE() << "cannot open the Root store: " << GetLastError();
      return;
    }
    if (!CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added_)) {
      ADD_FAILURE() << "cannot add the test CA to the Root store: " << GetLastError();
    }
  }
  ~TrustedRoot() {
    // CertDeleteCertificateFromStore frees the context, also when it fails.
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

TEST(HttpsTest, AServerOfAnUnknownAuthorityIsRefused) {
  const std::string dir = ServerDir();
  if (dir.empty()) GTEST_SKIP() << "KESTO_TLS_SERVER_DIR is not set: run through ctest, which starts the servers";
  auto client = HttpClient::New();
  ASSERT_TRUE(client.ok()) << client.error().text();
  // The other CA is never trusted by any test.
  const std::string url = OriginOf(dir, "other", "localhost") + "/";
  BodySink sink;
  Error err = (*client)->Send(Context(), HttpRequest{"GET", url, {}, ""}, sink);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("GET " + url + ": ", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("certificate"), std::string::npos) << err.text();
  // A refused certificate stays refused: no kind that invites a retry.
  EXPECT_TRUE(err.Is(ErrorKind::kNone)) << err.text();
  EXPECT_EQ(sink.status(), 0);
}

TEST(HttpsTest, AServerOfATrustedAuthorityIsAccepted) {
  const std::string dir = ServerDir();
  if (dir.empty()) GTEST_SKIP() << "KESTO_TLS_SERVER_DIR is not set: run through ctest, which starts the servers";
  const std::string der = ReadWhole(dir + "/trusted-ca.der");
  ASSERT_FALSE(der.empty());
  auto client = HttpClient::New();
  ASSERT_TRUE(client.ok()) << client.error().text();
  const std::string url = OriginOf(dir, "trusted", "localhost") + "/";
  {
    SCOPED_TRACE("before the CA is trusted");
    BodySink sink;
    Error err = (*client)->Send(Context(), HttpRequest{"GET", url, {}, ""}, sink);
    EXPECT_NE(err.text().find("certificate"), std::string::npos) << err.text();
  }
  TrustedRoot trusted(der);
  {
    SCOPED_TRACE("once the CA is trusted");
    BodySink sink;
    Error err = (*client)->Send(Context(), HttpRequest{"GET", url, {}, ""}, sink);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(sink.status(), 200);
    EXPECT_NE(sink.body().find("<HTML>"), std::string::npos) << sink.body();
  }
}

}  // namespace
}  // namespace kesto::client
