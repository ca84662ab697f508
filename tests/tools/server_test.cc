// The local management server: its endpoints, tokens and limits, spoken to over loopback.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "client/http.h"
#include "secure/files.h"
#include "server/http_server.h"
#include "server/management.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace kesto::tools {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;

// Sends raw request text (exactly as given: no normalising of the target) and returns
// the answer's status code, 0 when there was none.
int RawStatus(uint16_t port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return 0;
  std::string answer(12, '\0');
  asio::read(socket, asio::buffer(answer), ec);
  if (ec || answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

// What came back for a request head sent without its declared body: the status (0 when
// none came within a few seconds, as when the server waits for the body) and whether the
// server then closed the connection.
struct HeadAnswer {
  int status = 0;
  bool closed = false;
};

HeadAnswer SendHeadOnly(uint16_t port, const std::string& head) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  // A bound on a hang, not a measurement: the answer is due at once.
  const timeval wait{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  asio::write(socket, asio::buffer(head), ec);
  if (ec) return {};
  // Plain recv: the socket library would wait out the receive time-out by polling again.
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0)) > 0)
    answer.append(buffer, static_cast<size_t>(n));
  HeadAnswer got;
  if (answer.rfind("HTTP/1.1 ", 0) == 0) got.status = std::stoi(answer.substr(9, 3));
  got.closed = n == 0;
  return got;
}

std::string Get(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "Connection: close\r\n\r\n";
}

// Collects a whole answer through the agent's own HTTP client.
class Collect final : public client::ResponseSink {
 public:
  Error OnStatus(int status) override {
    status_ = status;
    return Error();
  }
  Result<Flow> OnBody(std::string_view piece) override {
    body_.append(piece);
    return Flow::kMore;
  }
  int status_ = 0;
  std::string body_;
};

TEST(ManagementServer, ArtifactsAreReachableByDigestOnly) {
  LoopbackServer server;
  const std::string digest = secure::Hash("executable");
  server.dir().WriteFile("artifacts/" + digest, "executable");
  server.dir().WriteFile("secret.txt", "not for you");

  auto http = client::HttpClient::New();
  ASSERT_TRUE(http.ok());
  Collect got;
  ASSERT_TRUE(
      (*http)->Send(Context(), {"GET", server.origin() + "/v1/artifacts/" + digest, {}, ""}, got).ok());
  EXPECT_EQ(got.status_, 200);
  EXPECT_EQ(got.body_, "executable");

  const std::string targets[] = {
      "/v1/artifacts/../secret.txt",
      "/v1/artifacts/%2e%2e%2fsecret.txt",
      "/v1/artifacts/" + digest.substr(1),
      "/v1/artifacts/" + std::string(64, 'g'),
      "/v1/artifacts/" + secure::Hash("missing"),
      "/v1/artifacts/" + std::string(61, '.') + "/..",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(RawStatus(server.port(), Get(target)), 404);
  }
}

TEST(ManagementServer, TokensAreCheckedAndRevocable) {
  LoopbackServer::Options options;
  options.require_tokens = true;
  LoopbackServer server(options);
  server.dir().WriteFile("definitions.json", "{}");
  auto token = server.management().IssueToken(secure::Random().value());
  ASSERT_TRUE(token.ok());
  const std::string bearer = "Authorization: Bearer " + *token + "\r\n";
  struct Case {
    std::string name;
    std::string headers;
    int want;
  };
  const Case cases[] = {
      {"the issued token", bearer, 200},
      {"no token", "", 401},
      {"another token", "Authorization: Bearer " + secure::Random().value() + "\r\n", 401},
      {"the token twice", bearer + bearer, 401},
      {"another scheme", "Authorization: Basic " + *token + "\r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawStatus(server.port(), Get("/v1/definitions", c.headers)), c.want);
  }
  // Stored only as its digest; removing that file revokes it.
  const fs::path record = server.dir().path() / "tokens" / (secure::Hash(*token) + ".json");
  ASSERT_TRUE(fs::exists(record));
  fs::remove(record);
  EXPECT_EQ(RawStatus(server.port(), Get("/v1/definitions", bearer)), 401);
}

TEST(ManagementServer, EventsAreKeptOneLineEach) {
  LoopbackServer server;
  const auto post = [&](const std::string& body) {
    return RawStatus(server.port(),
                     "POST /v1/events HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  EXPECT_EQ(post(R"([{"type":"agent","action":"started","time":"2025-05-01T08:30:00Z"},{"type":"scan"}])"),
            204);
  EXPECT_EQ(post(R"({"type":"agent"})"), 400);
  EXPECT_EQ(post("[1]"), 400);
  EXPECT_EQ(RawStatus(server.port(), Get("/v1/events")), 405);
  EXPECT_EQ(testing::ReadFile(server.dir().path() / "events.ndjson"),
            "{\"time\":\"2025-05-01T08:30:00Z\",\"type\":\"agent\",\"action\":\"started\"}\n"
            "{\"time\":\"0001-01-01T00:00:00Z\",\"type\":\"scan\"}\n");
}

// Route, method and credential are judged from the head: a request that will be refused
// is answered before any of its body arrives, and its connection closed, so that nobody
// makes the server hold bodies it never wanted. Bodies beyond a route's own limit are
// refused from their declared length alike.
TEST(ManagementServer, RequestsAreJudgedBeforeTheirBodyIsRead) {
  LoopbackServer::Options options;
  options.require_tokens = true;
  options.enrolment_code = "the code";
  LoopbackServer server(options);
  auto token = server.management().IssueToken(secure::Random().value());
  ASSERT_TRUE(token.ok());
  const std::string bearer = "Authorization: Bearer " + *token + "\r\n";
  struct Case {
    std::string name;
    std::string method, target, headers;
    size_t length;  // declared, never sent
    int want;
  };
  const size_t big = 33'554'432;  // the server's own limit: the head alone passes it
  const std::vector<Case> cases = {
      {"unknown route", "POST", "/v1/unknown", bearer, big, 404},
      {"events without a token", "POST", "/v1/events", "", big, 401},
      {"events with another token", "POST", "/v1/events",
       "Authorization: Bearer " + secure::Random().value() + "\r\n", big, 401},
      {"events read with a body", "GET", "/v1/events", bearer, big, 405},
      {"definitions written", "PUT", "/v1/definitions", bearer, big, 405},
      {"enrolment without the code", "POST", "/v1/enrol", "", big, 401},
      {"enrolment read", "GET", "/v1/enrol", "Authorization: Bearer the code\r\n", big, 405},
      {"events over their limit", "POST", "/v1/events", bearer, kMaxEventsBodyBytes + 1, 413},
      {"enrolment over its limit", "POST", "/v1/enrol", "Authorization: Bearer the code\r\n",
       kMaxOtherBodyBytes + 1, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadAnswer got = SendHeadOnly(
        server.port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: localhost\r\n" + c.headers +
                           "Content-Length: " + std::to_string(c.length) + "\r\n\r\n");
    EXPECT_EQ(got.status, c.want);
    EXPECT_TRUE(got.closed);
  }
  EXPECT_FALSE(fs::exists(server.dir().path() / "events.ndjson"));
}

// One upload holds at most kMaxEventsPerRequest events, counted before they are decoded
// (megabytes of "{}" would otherwise become millions of events), and each event keeps to
// the limits the agent cuts its fields to.
TEST(ManagementServer, EventUploadsAreBounded) {
  LoopbackServer server;
  const auto post = [&](const std::string& body) {
    return RawStatus(server.port(),
                     "POST /v1/events HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  const auto array = [](size_t count, const std::string& element) {
    std::string body = "[";
    for (size_t i = 0; i < count; ++i) body += (i == 0 ? "" : ",") + element;
    return body + "]";
  };
  const auto event = [](const std::string& field, size_t size) {
    return R"({"type":"scan",")" + field + R"(":")" + std::string(size, 'x') + R"("})";
  };
  // Commas, brackets and escaped quotes inside strings are no elements.
  const std::string tricky = R"({"type":"scan","detail":"a,b],[{\",\\"})";
  struct Case {
    std::string name;
    std::string body;
    int want;
  };
  const std::vector<Case> cases = {
      {"the most events", array(kMaxEventsPerRequest, "{}"), 204},
      {"the most events with commas in strings", array(kMaxEventsPerRequest, tricky), 204},
      {"one event too many", array(kMaxEventsPerRequest + 1, "{}"), 413},
      {"megabytes of empty events", array(1'300'000, "{}"), 413},
      {"too many events nested in arrays", array(kMaxEventsPerRequest + 1, "[]"), 413},
      // Counted as the strings they are (and then refused as no events): an escaped quote
      // does not end a string.
      {"strings with escaped quotes and commas", array(kMaxEventsPerRequest, R"("a\",b")"), 400},
      {"a path at its limit", array(1, event("path", 4096)), 204},
      {"a path over its limit", array(1, event("path", 4097)), 400},
      {"a detail over its limit", array(1, event("detail", 2049)), 400},
      {"a name over its limit", array(1, event("name", 257)), 400},
      {"a type over its limit", array(1, event("type", 65)), 400},
      {"an action over its limit", array(1, event("action", 65)), 400},
      {"a digest over any digest's length", array(1, event("sha256", 65)), 400},
  };
  size_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.body), c.want);
    if (c.want == 204) kept += c.body == array(1, event("path", 4096)) ? 1 : kMaxEventsPerRequest;
  }
  std::ifstream in(server.dir().path() / "events.ndjson");
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, kept);
}

TEST(HttpServer, StartRefusesUnsafeSettings) {
  const auto echo = [](const ServerRequest&) { return ServerResponse(); };
  struct Case {
    ServerOptions options;
    std::string want;
  };
  ServerOptions off_loopback;
  off_loopback.listen = "0.0.0.0:0";
  ServerOptions half_tls;
  half_tls.cert_file = "/nonexistent/cert.pem";
  ServerOptions bad_address;
  bad_address.listen = "127.0.0.1";
  ServerOptions mapped_off_loopback;
  mapped_off_loopback.listen = "[::ffff:10.0.0.1]:0";
  ServerOptions unbracketed_v6;
  unbracketed_v6.listen = "::1:0";  // a host with colons is written in brackets
  const Case cases[] = {
      {off_loopback, "plain HTTP is served on loopback only; give a certificate and a key for HTTPS"},
      {mapped_off_loopback, "plain HTTP is served on loopback only; give a certificate and a key for HTTPS"},
      {unbracketed_v6, "invalid listen address \"::1:0\""},
      {half_tls, "HTTPS needs both a certificate file and a key file"},
      {bad_address, "invalid listen address \"127.0.0.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.listen);
    auto server = HttpServer::Start(c.options, echo);
    EXPECT_EQ(server.error().text(), c.want);
  }
}

TEST(HttpServer, RequestBodiesAreBounded) {
  ServerOptions options;
  options.max_body = 1024;
  auto server = HttpServer::Start(options, [](const ServerRequest& request) {
    ServerResponse response;
    response.body = std::to_string(request.body.size());
    return response;
  });
  ASSERT_TRUE(server.ok()) << server.error().text();
  const auto post = [&](size_t size) {
    return RawStatus((*server)->port(),
                     "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(size) +
                         "\r\nConnection: close\r\n\r\n" + std::string(size, 'b'));
  };
  EXPECT_EQ(post(1024), 200);
  EXPECT_EQ(post(1025), 413);
}

}  // namespace
}  // namespace kesto::tools
