// The server exchange against the real local management server on loopback.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "helpers.h"
#include "support/loopback_server.h"
#include "support/signing.h"
#include "support/sockets.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kesto::client {
namespace {

using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::TempDir;

// A complete envelope in its JSON form, whose payload the tests read back as {}. Request hands it
// over without judging the signature; the tests here are about the exchange alone.
constexpr char kEnvelopeText[] = R"({"payload":"e30=","signature":"AA=="})";
// 32 times 1024 times 1024, written out here and not taken from the client, so a changed limit
// there makes the size tests fail.
constexpr size_t k32MiB = 33'554'432;

// A JSON object padded with spaces to exactly size bytes.
std::string PaddedJSON(size_t size) {
  // Needs a size of at least 2, or resize would cut the braces. JSON allows white space after the
  // value, so the text stays valid however long it is.
  std::string text = "{}";
  text.resize(size, ' ');
  return text;
}

// The table for the CRC-32 that gzip uses, lowest bit first. Each entry is what eight shifts make
// of one byte: 128 is shifted down to 1 in seven steps, and the eighth turns it into the
// polynomial 0xEDB88320.
std::array<uint32_t, 256> Crc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Writes the low bytes first and drops the rest: 0x1234 in two bytes becomes 34 and then 12. At
// most four bytes may be asked for, since a 32-bit value cannot be shifted further.
void PutLE(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// gzip of data in stored (uncompressed) deflate blocks: the encoded form is a little
// larger than data, so a limit counted before decoding would trip first.
std::string GzipStored(std::string_view data) {
  // Built on the first call and then shared. Initialisation of a local static is safe across
  // threads, which matters as this runs inside server handlers.
  static const std::array<uint32_t, 256> table = Crc32Table();
  // The length is given because the header contains zero bytes, and a plain C string would end at
  // the first of them.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t offset = 0;
  // The body runs at least once, so empty data still produces the final block that a deflate
  // stream must have.
  do {
    // A stored block holds its length in 16 bits, so 65535 bytes is the most it can take. 32 MiB
    // becomes 512 full blocks and one of 512 bytes.
    const size_t n = std::min<size_t>(65535, data.size() - offset);
    const bool last = offset + n == data.size();
    // The lowest bit marks the last block, the two bits after it are zero for stored, and the rest
    // pads to a whole byte.
    out += static_cast<char>(last ? 1 : 0);
    PutLE(out, static_cast<uint32_t>(n), 2);
    // The format repeats the length with all bits inverted, and a decoder refuses the block if the
    // two disagree. For 512, which is 0x0200, this is 0xFDFF.
    PutLE(out, static_cast<uint32_t>(~n & 0xffff), 2);
    out.append(data.substr(offset, n));
    offset += n;
  } while (offset < data.size());
  // The checksum starts with all bits set and is inverted at the end; both are part of the gzip
  // definition, and without them the trailer would not match.
  uint32_t crc = 0xffffffffu;
  for (char c : data) crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xff] ^ (crc >> 8);
  PutLE(out, ~crc, 4);
  PutLE(out, static_cast<uint32_t>(data.size()), 4);
  return out;
}

// Holds no server, because the tests need different kinds: with tokens, with TLS, on IPv6, or
// several at once. Each test starts its own.
class RequestTest : public ::testing::Test {
 protected:
  TempDir state_;
  testing::TrustKeys keys_;
};

// An origin is judged when the client is made, so a refused one never leads to a request. The
// scheme may be in capitals but the host name localhost may not, and a single slash at the end is
// the only path allowed.
TEST_F(RequestTest, OriginFormsOfTheLoopbackServer) {
  LoopbackServer server;
  server.dir().WriteFile("definitions.json", kEnvelopeText);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string origin;
    std::string refused;  // empty: the exchange reaches the server
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, ""},
      {"http://127.0.0.1:" + port + "/", ""},
      {"HTTP://127.0.0.1:" + port, ""},
      {"http://localhost:" + port, ""},
      {"http://[::ffff:127.0.0.1]:" + port, ""},
      {"http://LOCALHOST:" + port, "HTTP allowed only on loopback; use HTTPS"},
      {"ftp://127.0.0.1:" + port, "HTTP allowed only on loopback; use HTTPS"},
      {"http://127.0.0.1:" + port + "/v1",
       "server must be an HTTPS origin without credentials, path or query"},
      {"http://user@127.0.0.1:" + port, "server must be an HTTPS origin without credentials, path or query"},
      {"http://127.0.0.1:" + port + "?a=1",
       "server must be an HTTPS origin without credentials, path or query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const size_t before = server.served().size();
    // Made with New and not with ClientFor, whose result the other tests use as a client straight
    // away: here the error itself is what is checked.
    auto client =
        Client::New(state_.path().string(), Config{c.origin, secure::Random().value(), "", keys_.trust()});
    if (!c.refused.empty()) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().text(), c.refused);
      // Nothing may have reached the server, not even for origins that name its real address and
      // port.
      EXPECT_EQ(server.served().size(), before);
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().text();
    secure::Envelope envelope;
    Error err = (*client)->Request(Context(), "GET", "/v1/definitions", nullptr, envelope);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(envelope.payload.data, "{}");
    const auto served = server.served();
    ASSERT_EQ(served.size(), before + 1);
    // Also holds for the origin that ends in a slash, so joining it with the path must not double
    // the slash.
    EXPECT_EQ(served.back().request.target, "/v1/definitions");
  }
}

TEST_F(RequestTest, ReachesAnIPv6LoopbackServer) {
  LoopbackServer::Options options;
  // Port 0 again leaves the choice to the system, so the test reads the port back from the server.
  options.listen = "[::1]:0";
  auto server = std::make_unique<LoopbackServer>(options);
  // An empty origin means the server could not listen. A machine without IPv6 skips the test and
  // does not fail it.
  if (server->origin().empty()) GTEST_SKIP() << "no IPv6 loopback here";
  server->dir().WriteFile("definitions.json", kEnvelopeText);
  ASSERT_EQ(server->origin(), "http://[::1]:" + std::to_string(server->port()));
  auto client = ClientFor(state_.path().string(), server->origin(), keys_.trust());
  secure::Envelope envelope;
  Error err = client->Request(Context(), "GET", "/v1/definitions", nullptr, envelope);
  EXPECT_TRUE(err.ok()) << err.text();
}

// With an empty token the header is left out altogether, and a server that demands tokens then
// answers 401. The error names the path and the status but not the origin.
TEST_F(RequestTest, AuthorizationOnlyWithAToken) {
  LoopbackServer::Options options;
  options.require_tokens = true;
  LoopbackServer server(options);
  server.dir().WriteFile("definitions.json", kEnvelopeText);
  const std::string device = secure::Random().value();
  // The token comes from the management side of the same server, so the server knows it and
  // accepts it.
  auto token = server.management().IssueToken(device);
  ASSERT_TRUE(token.ok()) << token.error().text();

  struct Case {
    std::string token;
    std::string method;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {*token, "GET", "/v1/definitions", ""},
      {*token, "POST", "/v1/events", ""},
      {"", "GET", "/v1/definitions", "server rejected /v1/definitions: HTTP 401"},
      {"", "POST", "/v1/events", "server rejected /v1/events: HTTP 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.token.empty() ? " without a token" : " with a token"));
    auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust(), c.token);
    // Two calls are needed because the bodies differ in type: a GET passes none, while a POST
    // passes an empty list of events.
    Error err = c.method == "GET"
                    ? client->Request(Context(), c.method, c.path, nullptr, nullptr)
                    : client->Request(Context(), c.method, c.path, std::vector<model::Event>{}, nullptr);
    EXPECT_EQ(err.text(), c.want);
    const auto served = server.served();
    ASSERT_FALSE(served.empty());
    const auto& request = served.back().request;
    // The content type is sent on every request, including a GET that has no body.
    EXPECT_EQ(request.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
    const auto authorization = request.HeaderValues("Authorization");
    if (c.token.empty()) {
      EXPECT_TRUE(authorization.empty());
    } else {
      EXPECT_EQ(authorization, std::vector<std::string>{"Bearer " + c.token});
    }
  }
}

// Whether an empty answer is good depends on what the caller asked for, not on the status: the
// same 204 succeeds in one call and fails in the other.
TEST_F(RequestTest, NoContentAnswer) {
  LoopbackServer server;
  auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust());
  const std::vector<model::Event> none;

  // Without a record to fill, an empty 204 is a success.
  EXPECT_TRUE(client->Request(Context(), "POST", "/v1/events", none, nullptr).ok());

  // With one, the empty body is what the decoder sees.
  secure::Envelope envelope;
  Error err = client->Request(Context(), "POST", "/v1/events", none, envelope);
  // The decoder's own words, without the method and address that a transport failure puts in
  // front.
  EXPECT_EQ(err.text(), "unexpected end of JSON input");
  EXPECT_EQ(server.CountFor("/v1/events"), 2u);
  for (const auto& served : server.served()) EXPECT_EQ(served.status, 204);
}

TEST_F(RequestTest, StatusOutsideSuccessIsRefused) {
  LoopbackServer server;
  server.Route("/v1/release", [](const tools::ServerRequest&) {
    return tools::ServerResponse::Problem(503, "maintenance");
  });
  auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust());
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/v1/definitions", "server rejected /v1/definitions: HTTP 404"},  // no file served yet
      {"/v1/release", "server rejected /v1/release: HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    secure::Envelope envelope;
    // The status is judged before any decoding, so both calls give the same text whether or not
    // there is a record to fill. The word maintenance from the server's answer does not appear in
    // it.
    EXPECT_EQ(client->Request(Context(), "GET", c.path, nullptr, envelope).text(), c.want);
    EXPECT_EQ(client->Request(Context(), "GET", c.path, nullptr, nullptr).text(), c.want);
  }
}

TEST_F(RequestTest, RedirectsAreRefusedNotFollowed) {
  LoopbackServer server;
  server.dir().WriteFile("moved.json", kEnvelopeText);
  // Written by the test and read by the handler on the server's side, hence the mutex around both.
  int status = 0;
  std::mutex mu;
  server.Route("/v1/definitions", [&](const tools::ServerRequest&) {
    std::lock_guard lock(mu);
    tools::ServerResponse response;
    response.status = status;
    // Points back to the same server, so a client that did follow would be seen in the count at
    // the end.
    response.headers.emplace_back("Location", server.origin() + "/moved");
    return response;
  });
  server.Route("/moved", [](const tools::ServerRequest&) {
    tools::ServerResponse response;
    // A valid answer waits at the new address. Following the redirect would therefore succeed and
    // not fail for some other reason.
    response.body = kEnvelopeText;
    return response;
  });
  auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust());
  const std::string redirect = "GET " + server.origin() + "/v1/definitions: redirects are forbidden";
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {301, redirect},
      {302, redirect},
      {303, redirect},
      {307, redirect},
      {308, redirect},
      // Not a redirect that a client follows: an answer outside 2xx like any other.
      {300, "server rejected /v1/definitions: HTTP 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard lock(mu);
      // The handler looks at the status when a request comes in, so one route serves every case.
      status = c.status;
    }
    secure::Envelope envelope;
    EXPECT_EQ(client->Request(Context(), "GET", "/v1/definitions", nullptr, envelope).text(), c.want);
  }
  EXPECT_EQ(server.CountFor("/moved"), 0u);
}

TEST_F(RequestTest, AnswerOfExactly32MiBAndOneByteMore) {
  LoopbackServer server;
  auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust());
  struct Case {
    size_t size;
    std::string want;
  };
  // The limit is inclusive: 33554432 bytes are accepted and 33554433 are not, although the extra
  // byte is only a space after the JSON value.
  const Case cases[] = {{k32MiB, ""}, {k32MiB + 1, "response too large"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    server.dir().WriteFile("definitions.json", PaddedJSON(c.size));
    secure::Envelope envelope;
    // The object has no fields at all and still fills an envelope without an error, so in this
    // test only the size can fail.
    EXPECT_EQ(client->Request(Context(), "GET", "/v1/definitions", nullptr, envelope).text(), c.want);
    // Not decoded, the same answer is read only up to its first mebibyte and accepted.
    EXPECT_TRUE(client->Request(Context(), "GET", "/v1/definitions", nullptr, nullptr).ok());
  }
}

TEST_F(RequestTest, CompressedAnswerIsCountedAfterDecoding) {
  LoopbackServer server;
  size_t size = 0;
  std::mutex mu;
  server.Route("/v1/definitions", [&](const tools::ServerRequest&) {
    std::lock_guard lock(mu);
    tools::ServerResponse response;
    // For 32 MiB this makes 33557015 bytes: the data, 5 for each of the 513 blocks, 10 for the
    // header and 8 for the trailer.
    response.body = GzipStored(PaddedJSON(size));
    response.headers.emplace_back("Content-Encoding", "gzip");
    return response;
  });
  auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust());
  struct Case {
    size_t decoded;
    std::string want;
  };
  // The encoded forms are both above the limit; only the decoded size decides.
  const Case cases[] = {{k32MiB, ""}, {k32MiB + 1, "response too large"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoded);
    {
      std::lock_guard lock(mu);
      // Set under the lock before the request goes out, because the handler builds its body from
      // it.
      size = c.decoded;
    }
    secure::Envelope envelope;
    EXPECT_EQ(client->Request(Context(), "GET", "/v1/definitions", nullptr, envelope).text(), c.want);
  }
}

// Holds a handler until the test lets it go (or a minute passes).
class Gate {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    arrived_ = true;
    cv_.notify_all();
  }
  void WaitArrived() {
    std::unique_lock lock(mu_);
    // The result is ignored: after a minute the test simply goes on, and its own checks show what
    // went wrong.
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_; });
  }
  void Hold() {
    std::unique_lock lock(mu_);
    // The time limit keeps a failed test from blocking the server's handler for good when Release
    // is never called.
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

TEST_F(RequestTest, CancellationStopsASlowAnswer) {
  // Declared before the server, so it is destroyed after it; the handler uses the gate by
  // reference.
  Gate gate;
  LoopbackServer server;
  server.Route("/v1/definitions", [&](const tools::ServerRequest&) {
    gate.Arrive();
    gate.Hold();
    return tools::ServerResponse::Problem(500, "too late");
  });
  auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust());
  auto [ctx, cancel] = Context().WithCancel();
  // Runs on a thread of its own, since this one has to wait for the request to arrive and then
  // cancel it.
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    secure::Envelope envelope;
    return client->Request(ctx, "GET", "/v1/definitions", nullptr, envelope);
  });
  // Cancelling only after the handler has the request makes sure that an exchange under way is
  // interrupted, and not one that has yet to start.
  gate.WaitArrived();
  cancel();
  // Taken before the gate is released, so the client must return while the server is still silent.
  // In the other order the 500 could arrive first.
  const Error err = result.get();
  gate.Release();
  EXPECT_TRUE(err.Is(Context::Canceled())) << err.text();
  EXPECT_EQ(err.text(), "GET " + server.origin() + "/v1/definitions: context canceled");
}

TEST_F(RequestTest, HttpsTrustsTheTestCAThroughTheEnvironment) {
  testing::TestCA ca;
  LoopbackServer::Options options;
  options.tls = &ca;
  LoopbackServer server(options);
  server.dir().WriteFile("definitions.json", kEnvelopeText);
  ASSERT_EQ(server.origin().rfind("https://127.0.0.1:", 0), 0u) << server.origin();
  // Made once, before any case sets the variables. The cases can differ only if the environment is
  // consulted for each request and not when the client is made.
  auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust());

  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dir;
    bool trusted;
  };
  const TempDir empty;
  // The second case names a file that does not exist, so the CA can come only from the directory.
  // The third adds an empty directory, which leaves no source that knows it.
  const Case cases[] = {
      {"SSL_CERT_FILE names the CA", ca.ca_file(), std::nullopt, true},
      {"SSL_CERT_DIR holds the CA", std::string("/nonexistent/ca.pem"), ca.ca_dir(), true},
      {"neither knows the CA", std::string("/nonexistent/ca.pem"), empty.path().string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so no case inherits the settings of the one before.
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    secure::Envelope envelope;
    Error err = client->Request(Context(), "GET", "/v1/definitions", nullptr, envelope);
    if (c.trusted) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(envelope.payload.data, "{}");
    } else {
      EXPECT_FALSE(err.ok());
      // Searching backwards from position 0 matches only at the start, so this is a test for a
      // prefix. Of the rest only one word is required, as the wording belongs to the TLS library.
      EXPECT_EQ(err.text().rfind("GET " + server.origin() + "/v1/definitions: ", 0), 0u) << err.text();
      EXPECT_NE(err.text().find("certificate"), std::string::npos) << err.text();
    }
  }
}

// An unverifiable certificate is blamed on the trust store when SSL_CERT_FILE names a file
// that is not there or cannot be read, and the library's words keep their acronyms.
TEST_F(RequestTest, CertificateFailuresSayWhatIsWrong) {
  testing::TestCA ca;
  // A second authority that did not sign the server's certificate. Its file can be read, so the
  // failure must not be blamed on the file.
  testing::TestCA other;
  LoopbackServer::Options options;
  options.tls = &ca;
  LoopbackServer server(options);
  auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust());
  const TempDir empty;
  // A regular file used as if it were a directory. Opening a path below it fails with not a
  // directory, a different error from a missing file.
  empty.WriteFile("file", "");
  struct Case {
    std::string name;
    std::string file;
    std::string start;  // what the failure says after the exchange's name
  };
  const Case cases[] = {
      {"missing", "/nonexistent/ca.pem",
       "the certificate file /nonexistent/ca.pem named by SSL_CERT_FILE is missing; SSL certificate "
       "problem: "},
      {"through a regular file", empty.Join("file") + "/ca.pem",
       "the certificate file " + empty.Join("file") +
           "/ca.pem named by SSL_CERT_FILE cannot be read: not a directory; SSL certificate problem: "},
      {"another CA's file", other.ca_file(), "SSL certificate problem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    // An empty directory, so that no certificate from elsewhere can decide the outcome.
    ScopedEnv dir("SSL_CERT_DIR", empty.path().string());
    const Error err = client->Request(Context(), "GET", "/v1/definitions", nullptr, nullptr);
    ASSERT_FALSE(err.ok());
    // Only the beginning is compared; what follows the colon is the library's reason and may vary.
    EXPECT_EQ(err.text().rfind("GET " + server.origin() + "/v1/definitions: " + c.start, 0), 0u)
        << err.text();
  }
}

// A transport failure tells the caller whether trying again later may help: a server that
// is not there or drops the connection may be back, a certificate that is not trusted
// stays untrusted.
TEST_F(RequestTest, TransportFailuresSayWhetherARetryMayHelp) {
  // A port that nothing listens on: bound once, then closed.
  uint16_t closed_port = 0;
  // Port 0 gives a port that was free a moment ago. Once the listener is closed, connecting to it
  // is refused.
  const int taken = testing::ListenLoopback(0, &closed_port);
  ASSERT_GE(taken, 0);
  ::close(taken);

  // A listener that takes one connection and closes it without a word. Its thread ends
  // when the connection came, or when the listener is shut down at the end of the test.
  uint16_t mute_port = 0;
  const int mute = testing::ListenLoopback(0, &mute_port);
  ASSERT_GE(mute, 0);
  // Serves just one connection, which is enough because one case connects to it once.
  std::thread mute_server([mute] {
    const int connection = ::accept(mute, nullptr, nullptr);
    if (connection >= 0) ::close(connection);
  });

  testing::TestCA ca;
  LoopbackServer::Options options;
  options.tls = &ca;
  LoopbackServer untrusted(options);
  const TempDir empty;
  // These stay in force for the whole test, but only the case with a certificate is affected by
  // them; the others use plain HTTP.
  ScopedEnv file("SSL_CERT_FILE", std::string("/nonexistent/ca.pem"));
  ScopedEnv dir("SSL_CERT_DIR", empty.path().string());

  LoopbackServer reachable;
  auto [canceled, cancel] = Context().WithCancel();
  // Cancelled before any request is made, with a server that would answer, so the context is the
  // only possible cause.
  cancel();

  struct Case {
    std::string name;
    std::string origin;
    const Context* ctx;
    ErrorKind kind;
  };
  const Context background;
  // Unavailable is the kind that invites another try. The untrusted certificate is an error of no
  // particular kind, so a caller that goes by the kind does not repeat it.
  const std::vector<Case> cases = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closed_port), &background,
       ErrorKind::kUnavailable},
      {"closed without an answer", "http://127.0.0.1:" + std::to_string(mute_port), &background,
       ErrorKind::kUnavailable},
      {"untrusted certificate", untrusted.origin(), &background, ErrorKind::kNone},
      {"context canceled", reachable.origin(), &canceled, ErrorKind::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = ClientFor(state_.path().string(), c.origin, keys_.trust());
    const Error err = client->Request(*c.ctx, "GET", "/v1/definitions", nullptr, nullptr);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.kind(), c.kind) << err.text();
  }
  ::shutdown(mute, SHUT_RDWR);
  // The shutdown above wakes the thread if no connection ever came. The descriptor is closed only
  // after the join, so its number cannot be reused while the thread may still be in accept.
  mute_server.join();
  ::close(mute);
}

TEST_F(RequestTest, ProxyVariablesAreHonouredExceptForLoopback) {
  // The loopback server stands in for a proxy: a client that uses it sends CONNECT.
  LoopbackServer proxy;
  // A second server takes the real requests, so the two lists of served requests show which way
  // each one went.
  LoopbackServer server;
  server.dir().WriteFile("definitions.json", kEnvelopeText);
  // The variables are set together, in both spellings for HTTPS, so that no value from the
  // surrounding environment decides the result.
  ScopedEnv https_proxy("HTTPS_PROXY", proxy.origin());
  ScopedEnv lower_https_proxy("https_proxy", proxy.origin());
  ScopedEnv http_proxy("http_proxy", proxy.origin());
  ScopedEnv all_proxy("ALL_PROXY", proxy.origin());

  {
    SCOPED_TRACE("loopback origin");
    // Without a value here, going past the proxy must come from the client's own rule for
    // loopback.
    ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    auto client = ClientFor(state_.path().string(), server.origin(), keys_.trust());
    EXPECT_TRUE(client->Request(Context(), "GET", "/v1/definitions", nullptr, nullptr).ok());
    EXPECT_TRUE(proxy.served().empty());
  }
  {
    SCOPED_TRACE("remote origin through the proxy");
    ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    // Names under .invalid are reserved and never resolve, so no real host can be contacted.
    auto client = ClientFor(state_.path().string(), "https://updates.kesto.invalid", keys_.trust());
    EXPECT_FALSE(client->Request(Context(), "GET", "/v1/definitions", nullptr, nullptr).ok());
    const auto served = proxy.served();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].request.method, "CONNECT");
    // The client passes the host name on unresolved and adds 443, the default port for HTTPS.
    EXPECT_EQ(served[0].request.target, "updates.kesto.invalid:443");
  }
  {
    SCOPED_TRACE("remote origin listed in NO_PROXY");
    // The entry names the parent domain, and it has to cover the host updates below it as well.
    ScopedEnv no_proxy("NO_PROXY", "kesto.invalid");
    auto client = ClientFor(state_.path().string(), "https://updates.kesto.invalid", keys_.trust());
    EXPECT_FALSE(client->Request(Context(), "GET", "/v1/definitions", nullptr, nullptr).ok());
    // The list keeps growing over the whole test, so the one entry is the CONNECT from the block
    // before and no new one was added.
    EXPECT_EQ(proxy.served().size(), 1u);
  }
}

}  // namespace
}  // namespace kesto::client
