// The HTTP client's contract against a scripted server on loopback, on every platform:
// the same cases hold for libcurl on Linux and WinHTTP on Windows.

#include "client/http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/http_common.h"
#include "support/scripted_http_server.h"

namespace kesto::client {
namespace {

using testing::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

// Keeps what an exchange delivers; the callbacks may be replaced per case.
class CollectingSink : public ResponseSink {
 public:
  // The status is kept before the verdict is returned, so a case that refuses it can still see
  // which one arrived. A default-constructed status_error lets the exchange go on.
  Error OnStatus(int status) override {
    status_ = status;
    return status_error;
  }
  // Stores the piece and wakes a waiter before on_body decides, so body() includes even the piece
  // on which the exchange was ended. Without on_body the whole answer is accepted.
  Result<Flow> OnBody(std::string_view piece) override {
    {
      std::lock_guard lock(mu_);
      body_.append(piece);
      ++pieces_;
      cv_.notify_all();
    }
    // Runs after the lock is released, because body() takes mu_ itself and a std::mutex must not
    // be locked twice by one thread.
    if (on_body) return on_body(body());
    return Flow::kMore;
  }

  // Blocks until some of the body has arrived (or a minute passes).
  bool WaitBody() {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so a piece that came earlier is not missed,
    // and a spurious wake-up does not count as one. It yields false after the time-out.
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return pieces_ > 0; });
  }

  int status() const { return status_; }
  // Returns a copy made under the lock, so the caller holds no reference into a string that a
  // later piece may reallocate.
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }

  Error status_error;                                       // what OnStatus returns
  std::function<Result<Flow>(const std::string&)> on_body;  // decides the flow, given the body so far

 private:
  int status_ = 0;  // written and read on the thread in Send, read after it returned
  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when a piece arrives
  std::string body_;            // guarded by mu_
  size_t pieces_ = 0;           // guarded by mu_
};

// A client that cannot be made is recorded as a failure and comes back as null. GoogleTest's fatal
// assertions need a function returning void, so each test stops on the null itself with ASSERT_NE.
std::unique_ptr<HttpClient> NewClient(std::chrono::milliseconds limit = HttpClient::kTimeout) {
  auto client = NewHttpClient(limit);
  EXPECT_TRUE(client.ok()) << client.error().text();
  return client.ok() ? std::move(*client) : nullptr;
}

// Sets the status and the pieces and leaves the rest of Reply at its defaults; tests that need
// headers, a stall or a broken ending set them on the returned value.
Reply Answer(int status, std::vector<std::string> pieces = {}) {
  Reply reply;
  reply.status = status;
  reply.pieces = std::move(pieces);
  return reply;
}

// data compressed by zlib in the gzip format.
std::string Gzip(std::string_view data) {
  // Zeroed, since null allocator fields make zlib use its default allocation functions.
  z_stream stream{};
  // 15 selects the largest window, 32 KiB, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own format.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the parameters set by deflateInit2, so it is asked for afterwards. With
  // that much room, a single deflate call with Z_FINISH can reach Z_STREAM_END.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  // zlib declares the input pointer without const by default, but deflate does not write through
  // it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case, so it is cut to the bytes really produced.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Checks each exchange from both ends: what the sink was given, and what the server recorded of
// the request. An HTTP error such as 404 is still a successful Send, with its status and body left
// for the sink to judge.
TEST(HttpClientTest, DeliversStatusAndBodyAndSendsTheRequestAsGiven) {
  ScriptedHttpServer server([](const ScriptedHttpServer::Request& request) {
    if (request.target == "/empty") return Answer(204);
    if (request.target == "/missing") return Answer(404, {"not here"});
    return Answer(200, {"first ", "second ", "third"});
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // The escaped slash in the first path must reach the server as %2F; a client that normalised the
  // URL would fail the comparison of targets.
  const Case cases[] = {
      {"GET", "/pieces?x=1&y=%2F", "", 200, "first second third"},
      {"POST", "/pieces", R"({"events":[]})", 200, "first second third"},
      {"PUT", "/pieces", "put body", 200, "first second third"},
      {"POST", "/empty", "", 204, ""},
      {"GET", "/missing", "", 404, "not here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The server's record grows across the cases, so exactly one more entry afterwards shows that
    // the request was neither lost nor sent twice.
    const size_t before = server.requests().size();
    HttpRequest request{
        c.method, server.origin() + c.path, {"Content-Type: application/json", "X-Kesto-Test: one"}, c.body};
    CollectingSink sink;
    Error err = client->Send(Context(), request, sink);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(sink.status(), c.status);
    EXPECT_EQ(sink.body(), c.answer);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& seen = requests.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.body, c.body);
    // Comparing the whole list of values catches a header sent twice as well as one left out.
    EXPECT_EQ(seen.Header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(seen.Header("X-Kesto-Test"), std::vector<std::string>{"one"});
    // Not among the headers of the request, so the client has to add it on its own.
    EXPECT_EQ(seen.Header("User-Agent"), std::vector<std::string>{"kesto"});
  }
}

// A refused redirect fails before the sink hears of it: the status stays 0 and the body empty.
// Other 3xx answers pass through even when they carry a Location header.
TEST(HttpClientTest, RedirectsAreRefusedNotFollowed) {
  // The handler reads these while answering and the test changes them between cases, hence the
  // mutex around both.
  int status = 0;
  bool location = true;
  std::mutex mu;
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request) {
    if (request.target == "/moved") return Answer(200, {"moved"});
    std::lock_guard lock(mu);
    // 304 has no body by definition.
    Reply reply =
        Answer(status, status == 304 ? std::vector<std::string>{} : std::vector<std::string>{"elsewhere"});
    if (location) reply.headers.emplace_back("Location", "/moved");
    return reply;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const std::string url = server.origin() + "/v1/definitions";
  const std::string refused = "GET " + url + ": redirects are forbidden";
  struct Case {
    int status;
    bool location;
    std::string want;  // empty: the answer reaches the sink
  };
  const Case cases[] = {
      {301, true, refused},
      {302, true, refused},
      {303, true, refused},
      {307, true, refused},
      {308, true, refused},
      // Not redirects a client follows on its own: answers like any other.
      {300, true, ""},
      {304, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard lock(mu);
      status = c.status;
      location = c.location;
    }
    CollectingSink sink;
    Error err = client->Send(Context(), HttpRequest{"GET", url, {}, ""}, sink);
    // A successful Error has an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(sink.status(), c.want.empty() ? c.status : 0);
    // For example, 300 delivers "elsewhere", 304 reaches the sink but has no body to deliver, and
    // 301 leaves the sink untouched.
    EXPECT_EQ(sink.body(), c.want.empty() && c.status != 304 ? "elsewhere" : "");
  }
  // Looks over the requests of all the cases, as a client could report the refusal and still have
  // fetched the target.
  for (const auto& seen : server.requests()) EXPECT_NE(seen.target, "/moved");
}

TEST(HttpClientTest, CompressedAnswerIsDecodedBeforeTheSink) {
  std::string plain;
  // Each line is 31 characters plus the digits of its number, which makes 620000 + 88890 = 708890
  // bytes in all.
  for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i) + " of a compressible answer\n";
  const std::string encoded = Gzip(plain);
  // Makes sure that the test means something: the encoded form must be under a quarter of the
  // text, here 177222 bytes, so it cannot pass for the decoded one.
  ASSERT_LT(encoded.size(), plain.size() / 4);
  // The first cut, after 7 bytes, falls inside gzip's fixed 10-byte header, so decoding has to
  // carry its state over from one piece to the next.
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) {
    // In pieces that split the compressed stream anywhere.
    Reply reply = Answer(200, {encoded.substr(0, 7), encoded.substr(7, 1000), encoded.substr(1007)});
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  CollectingSink sink;
  Error err = client->Send(Context(), HttpRequest{"GET", server.origin() + "/v1/definitions", {}, ""}, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.body().size(), plain.size());
  // A plain truth check, because EXPECT_EQ would print both texts of some 700 kB on a mismatch.
  EXPECT_TRUE(sink.body() == plain);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request lists no headers, so this one comes from the client. The test looks for gzip
  // within the value, since the HTTP libraries may offer other encodings beside it.
  const auto accepted = requests[0].Header("Accept-Encoding");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_NE(accepted[0].find("gzip"), std::string::npos) << accepted[0];
}

// The sink can stop an exchange at the status, at a piece with an error, or at a piece with
// kEnough, which counts as success. Its own error comes back with its text unchanged, without the
// method and URL that prefix transport failures.
TEST(HttpClientTest, TheSinkEndsTheExchange) {
  ScriptedHttpServer server([](const ScriptedHttpServer::Request&) {
    return Answer(200, {std::string(100000, 'a'), std::string(100000, 'b')});
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const std::string url = server.origin() + "/v1/definitions";
  struct Case {
    const char* name;
    Error status_error;
    std::function<Result<ResponseSink::Flow>(const std::string&)> on_body;
    std::string want;
    bool some_body;
  };
  const Case cases[] = {
      {"status refused", Error::Message("server rejected: HTTP 200"), nullptr, "server rejected: HTTP 200",
       false},
      {"body refused", Error(),
       [](const std::string&) -> Result<ResponseSink::Flow> { return Error::Message("response too large"); },
       "response too large", true},
      {"enough read", Error(),
       [](const std::string&) -> Result<ResponseSink::Flow> { return ResponseSink::Flow::kEnough; }, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink sink;
    sink.status_error = c.status_error;
    sink.on_body = c.on_body;
    Error err = client->Send(Context(), HttpRequest{"GET", url, {}, ""}, sink);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(!sink.body().empty(), c.some_body);
    // The answer is 2 × 100000 bytes. As on_body ends the exchange at the first piece, a full body
    // would mean that the client had gathered the whole answer before asking the sink.
    EXPECT_LT(sink.body().size(), 200000u);
  }
}

// The limit counts for the whole exchange: an answer that stalls before its head or in
// the middle of its body fails with a time-out, of the kind that says a retry may help.
TEST(HttpClientTest, OneLimitForTheWholeExchange) {
  Reply::Hold hold = Reply::Hold::kNone;
  std::mutex mu;
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) {
    std::lock_guard lock(mu);
    Reply reply = Answer(200, {"some", "more"});
    reply.hold = hold;
    return reply;
  });
  // Both cases wait until the limit runs out, so this value sets the length of the test: about 2 ×
  // 1.5 = 3 seconds.
  auto client = NewClient(std::chrono::milliseconds(1500));
  ASSERT_NE(client, nullptr);
  const std::string url = server.origin() + "/v1/definitions";
  struct Case {
    const char* name;
    Reply::Hold hold;
    std::string body;
  };
  const Case cases[] = {
      {"before the head", Reply::Hold::kBeforeHead, ""},
      {"in the body", Reply::Hold::kAfterFirstPiece, "some"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      hold = c.hold;
    }
    CollectingSink sink;
    Error err = client->Send(Context(), HttpRequest{"GET", url, {}, ""}, sink);
    EXPECT_TRUE(err.Is(ErrorKind::kTimedOut)) << err.text();
    // rfind with position 0 tests for a prefix. What follows it is left open, as the wording of a
    // time-out may differ between HTTP libraries.
    EXPECT_EQ(err.text().rfind("GET " + url + ": ", 0), 0u) << err.text();
    // A piece that came before the stall has already gone to the sink, and the later failure does
    // not take it back.
    EXPECT_EQ(sink.body(), c.body);
  }
  server.Release();
}

// The end of the context stops an exchange at once, whatever it is waiting for, and the
// error keeps the context's own.
TEST(HttpClientTest, TheContextsEndStopsTheExchange) {
  Reply::Hold hold = Reply::Hold::kNone;
  std::mutex mu;
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) {
    std::lock_guard lock(mu);
    Reply reply = Answer(200, {"some", "more"});
    reply.hold = hold;
    return reply;
  });
  // Made with the default limit, unlike the time-out test, so that the cancellation is what ends
  // the exchange.
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const std::string url = server.origin() + "/v1/definitions";
  struct Case {
    const char* name;
    Reply::Hold hold;
  };
  const Case cases[] = {{"waiting for the head", Reply::Hold::kBeforeHead},
                        {"in the body", Reply::Hold::kAfterFirstPiece}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      hold = c.hold;
    }
    auto [ctx, cancel] = Context().WithCancel();
    CollectingSink sink;
    // Send blocks, so it runs on its own thread while this one cancels. The ctx = ctx capture
    // makes an ordinary variable of the structured binding, which C++17 does not let a lambda
    // capture by name.
    auto sent = std::async(std::launch::async, [&, ctx = ctx] {
      return client->Send(ctx, HttpRequest{"GET", url, {}, ""}, sink);
    });
    // Without this wait the cancellation could come before the request went out, and the case
    // would only repeat the check on an ended context below.
    ASSERT_TRUE(server.WaitHeld());
    // That the server holds the rest does not yet mean that the client has delivered the first
    // piece, so the sink is asked too.
    if (c.hold == Reply::Hold::kAfterFirstPiece) {
      ASSERT_TRUE(sink.WaitBody());
    }
    cancel();
    // Waits for Send to return, after which nothing uses the sink any more.
    const Error err = sent.get();
    // The kind must survive the added prefix, so that callers can tell a cancellation without
    // parsing the text.
    EXPECT_TRUE(err.Is(Context::Canceled())) << err.text();
    EXPECT_EQ(err.text(), "GET " + url + ": context canceled");
  }
  // A context that has already ended sends nothing.
  const size_t before = server.requests().size();
  auto [ended, cancel] = Context().WithCancel();
  cancel();
  CollectingSink sink;
  EXPECT_EQ(client->Send(ended, HttpRequest{"GET", url, {}, ""}, sink).text(),
            "GET " + url + ": context canceled");
  EXPECT_EQ(server.requests().size(), before);
  server.Release();
}

// A server that is not there or drops the connection may be back later: kUnavailable.
TEST(HttpClientTest, LostConnectionsAreUnavailable) {
  Reply reply;
  std::mutex mu;
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) {
    std::lock_guard lock(mu);
    return reply;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* name;
    bool head;
    std::vector<std::string> pieces;
    std::optional<uint64_t> content_length;
    Reply::End end;
  };
  // A promised length of 100 against the 4 bytes of "part" leaves 96 outstanding, which lets the
  // client tell even an orderly close from the end of the answer.
  const Case cases[] = {
      {"reset before an answer", false, {}, std::nullopt, Reply::End::kReset},
      {"closed before an answer", false, {}, std::nullopt, Reply::End::kClose},
      {"reset in the body", true, {"part"}, 100, Reply::End::kReset},
      {"closed in the body", true, {"part"}, 100, Reply::End::kClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      reply = Answer(200, c.pieces);
      reply.head = c.head;
      reply.content_length = c.content_length;
      reply.end = c.end;
    }
    CollectingSink sink;
    const std::string url = server.origin() + "/v1/events";
    Error err = client->Send(Context(), HttpRequest{"POST", url, {}, "[]"}, sink);
    EXPECT_TRUE(err.Is(ErrorKind::kUnavailable)) << err.text();
    EXPECT_EQ(err.text().rfind("POST " + url + ": ", 0), 0u) << err.text();
  }

  // The remaining way to have no connection: the port is one on which nothing listens, so the
  // attempt fails before any request can be sent.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/v1/events";
  CollectingSink sink;
  Error err = client->Send(Context(), HttpRequest{"GET", refused, {}, ""}, sink);
  EXPECT_TRUE(err.Is(ErrorKind::kUnavailable)) << err.text();
  EXPECT_EQ(err.text().rfind("GET " + refused + ": ", 0), 0u) << err.text();
}

// One client must keep its connection open between exchanges that were read to their end.
TEST(HttpClientTest, ReusesTheConnectionAcrossExchanges) {
  ScriptedHttpServer server([](const ScriptedHttpServer::Request&) { return Answer(200, {"ok"}); });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 3; ++i) {
    CollectingSink sink;
    Error err =
        client->Send(Context(), HttpRequest{"GET", server.origin() + "/v1/definitions", {}, ""}, sink);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(sink.body(), "ok");
  }
  EXPECT_EQ(server.requests().size(), 3u);
  // A client that connected anew for each exchange would show 3 here.
  EXPECT_EQ(server.connections(), 1u);
}

// Exchanges on one client from several threads at once, each with its own answer.
TEST(HttpClientTest, ExchangesRunAtOnceOnOneClient) {
  // Echoes the target, so an answer handed to the wrong exchange shows in the body.
  ScriptedHttpServer server([](const ScriptedHttpServer::Request& request) {
    return Answer(200, {"answer to ", request.target});
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::future<std::vector<std::string>>> results;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the client and server are
    // shared by reference.
    results.push_back(std::async(std::launch::async, [&, t] {
      // Problems are gathered as text and compared on the test's own thread, which keeps the
      // assertions out of the workers and names the path that failed.
      std::vector<std::string> problems;
      for (int i = 0; i < kEach; ++i) {
        // Unique to each exchange: thread 2 asks for "/2/3" in its fourth round.
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        CollectingSink sink;
        Error err = client->Send(Context(), HttpRequest{"GET", server.origin() + path, {}, ""}, sink);
        if (!err.ok()) problems.push_back(err.text());
        if (sink.body() != "answer to " + path) problems.push_back(path + ": " + sink.body());
      }
      return problems;
    }));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), std::vector<std::string>{});
  // 4 threads × 5 exchanges make 20 requests, with none dropped or repeated.
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(HttpClientTest, ReachesAnIPv6LoopbackServer) {
#ifdef _WIN32
  // Wine's WinHTTP fails to connect to an IPv6 literal ("could not resolve the host name",
  // with or without brackets); only a Windows machine can run this case.
  GTEST_SKIP() << "Wine's WinHTTP does not reach IPv6 literals";
#endif
  // Some hosts and containers have no IPv6 loopback; that says nothing about the client, so the
  // test is skipped there.
  if (!testing::CanListenOn("::1")) GTEST_SKIP() << "no IPv6 loopback here";
  ScriptedHttpServer server([](const ScriptedHttpServer::Request&) { return Answer(200, {"six"}); }, "::1");
  // In a URL an IPv6 literal stands in brackets, which keep its colons apart from the one before
  // the port. Checked first, so that a malformed origin is not blamed on the client.
  ASSERT_EQ(server.origin(), "http://[::1]:" + std::to_string(server.port()));
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  CollectingSink sink;
  Error err = client->Send(Context(), HttpRequest{"GET", server.origin() + "/v1/definitions", {}, ""}, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.body(), "six");
}

}  // namespace
}  // namespace kesto::client
