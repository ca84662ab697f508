// HTTPS through WinHTTP: the system's trust store decides. The servers are `openssl
// s_server` processes that ctest starts on the Linux side (tls_server.sh), each with a
// certificate from a test CA of its own; the directory they describe themselves in comes
// in KESTO_TLS_SERVER_DIR. A CA is trusted by adding it to the Root store of the test's
// own Wine prefix, and removed again at the end of the test.

#include <windows.h>
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <array>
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

// A CA certificate in the machine's Root store for as long as the object lives. The store
// is closed at once after each change: a registry-backed store writes its changes when it
// is closed, and only then does a chain engine opened afterwards see them.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& der) {
    HCERTSTORE store = OpenRoot();
    if (store == nullptr) return;
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                          &added)) {
      ADD_FAILURE() << "cannot add the test CA to the Root store: " << GetLastError();
    } else {
      DWORD size = static_cast<DWORD>(hash_.size());
      hashed_ = CertGetCertificateContextProperty(added, CERT_HASH_PROP_ID, hash_.data(), &size) &&
                size == hash_.size();
      CertFreeCertificateContext(added);
    }
    if (!CertCloseStore(store, 0)) ADD_FAILURE() << "cannot save the Root store: " << GetLastError();
  }
  ~TrustedRoot() {
    if (!hashed_) return;
    HCERTSTORE store = OpenRoot();
    if (store == nullptr) return;
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash_.size()), hash_.data()};
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    // CertDeleteCertificateFromStore frees the context, also when it fails.
    if (found != nullptr) CertDeleteCertificateFromStore(found);
    CertCloseStore(store, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

 private:
  static HCERTSTORE OpenRoot() {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) ADD_FAILURE() << "cannot open the Root store: " << GetLastError();
    return store;
  }

  std::array<BYTE, 20> hash_{};  // SHA-1, the store's own key for a certificate
  bool hashed_ = false;
};

TEST(HttpsTest, AServerOfAnUnknownAuthorityIsRefused) {
  const std::string dir = ServerDir();
  if (dir.empty())
    GTEST_SKIP() << "KESTO_TLS_SERVER_DIR is not set: run through ctest, which starts the servers";
  auto client = HttpClient::New();
  ASSERT_TRUE(client.ok()) << client.error().text();
  // The other CA is never trusted. Under Wine a refused certificate ends the handshake
  // without saying why (a secure channel error); Windows names the certificate's problem.
  const std::string url = OriginOf(dir, "other", "localhost") + "/";
  BodySink sink;
  Error err = (*client)->Send(Context(), HttpRequest{"GET", url, {}, ""}, sink);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("GET " + url + ": ", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("TLS handshake"), std::string::npos) << err.text();
  // A refused certificate stays refused: no kind that invites a retry.
  EXPECT_TRUE(err.Is(ErrorKind::kNone)) << err.text();
  EXPECT_EQ(sink.status(), 0);
}

TEST(HttpsTest, AServerOfATrustedAuthorityIsAccepted) {
  const std::string dir = ServerDir();
  if (dir.empty())
    GTEST_SKIP() << "KESTO_TLS_SERVER_DIR is not set: run through ctest, which starts the servers";
  // Trusted before this process checks any certificate. Only this test adds the CA, so
  // that the tests running beside it in other processes see the store unchanged.
  TrustedRoot trusted(ReadWhole(dir + "/trusted-ca.der"));
  auto client = HttpClient::New();
  ASSERT_TRUE(client.ok()) << client.error().text();
  const std::string url = OriginOf(dir, "trusted", "localhost") + "/";
  BodySink sink;
  Error err = (*client)->Send(Context(), HttpRequest{"GET", url, {}, ""}, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.status(), 200);
  EXPECT_NE(sink.body().find("<HTML>"), std::string::npos) << sink.body();
}

}  // namespace
}  // namespace kesto::client
