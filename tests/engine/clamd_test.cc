/*
 * Checks how ClamdContext hands a file to a ClamAV daemon over a Unix socket or loopback TCP and
 * turns the reply into a signature name, an empty name or an error. Most tests script a
 * StandInClamd with Answer, scan a temporary file, and then read back through WaitForExchanges the
 * command, chunks and data that arrived. A listener that does not accept covers the connect
 * deadline, and the last tests run a ClamdDaemon with signatures of their own. The expected order
 * is the same throughout: the address is validated, the connection is made, and only then is the
 * file opened.
 */
#include "engine/clamd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/hex.h"
#include "engine/engine.h"
#include "support/clamd_daemon.h"
#include "support/stand_in_clamd.h"
#include "support/temp_dir.h"

namespace kesto::engine {
namespace {

using kesto::testing::ClamdDaemon;
using kesto::testing::StandInClamd;
using kesto::testing::TempDir;
using Behaviour = StandInClamd::Behaviour;
using namespace std::string_literals;  // "...\0"s keeps the NUL bytes

const std::string kAddressError = "clamd expects unix:///path or tcp://127.0.0.1:3310";
const std::string kLoopbackError = "clamd TCP must use a literal loopback address";

TEST(ClamdAddressTest, OnlyUnixSocketsAndLiteralLoopbackTCP) {
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"unix:///run/clamav/clamd.ctl", ""},
      {"unix://relative.sock", ""},
      {"tcp://127.0.0.1:3310", ""},
      {"tcp://127.200.3.4:3310", ""},
      {"tcp://[::1]:3310", ""},
      {"tcp://localhost:3310", kLoopbackError},
      {"tcp://10.0.0.5:3310", kLoopbackError},
      {"tcp://128.0.0.1:3310", kLoopbackError},
      {"tcp://127.0.0.1", kLoopbackError},
      {"tcp://127.0.0.1:", kLoopbackError},
      {"tcp://[::1]", kLoopbackError},
      {"tcp://::1:3310", kLoopbackError},
      {"tcp://[::ffff:127.0.0.1]:3310", ""},
      {"tcp://[::ffff:127.9.9.9]:3310", ""},
      {"tcp://[::ffff:128.0.0.1]:3310", kLoopbackError},
      {"tcp://[::2]:3310", kLoopbackError},
      {"tcp://[::1%lo]:3310", kLoopbackError},
      {"tcp://127.1:3310", kLoopbackError},
      {"tcp://", kLoopbackError},
      {"UNIX:///run/clamd.sock", kAddressError},
      {"TCP://127.0.0.1:3310", kAddressError},
      {"/run/clamav/clamd.ctl", kAddressError},
      {"127.0.0.1:3310", kAddressError},
      {"http://127.0.0.1:3310", kAddressError},
      {"unix:/run/clamd.sock", kAddressError},
      {"", kAddressError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // An accepted address yields an error object with empty text, so this one comparison covers
    // both outcomes.
    EXPECT_EQ(ValidateClamdAddress(c.address).text(), c.error);
    // Accepted addresses stop here, since going on would try to connect to whatever listens there.
    // For the refused ones the path does not exist either, so getting the address text back shows
    // that the address was checked first.
    if (!c.error.empty()) {
      // Refused before anything is connected or opened.
      auto name = ClamdContext(Context(), c.address, "/nonexistent/file");
      ASSERT_FALSE(name.ok());
      EXPECT_EQ(name.error().text(), c.error);
    }
  }
}

class StandInTest : public ::testing::Test {
 protected:
  Result<std::string> Scan(const std::string& path, const ClamdTimeouts& timeouts = {}) {
    return ClamdContext(Context(), daemon_.address(), path, timeouts);
  }
  TempDir dir_;
  StandInClamd daemon_;
};

TEST_F(StandInTest, OnlyTheTwoAcceptedRepliesAreResults) {
  const std::string path = dir_.WriteFile("file", "content");
  struct Case {
    // The exact bytes sent back, NUL included where there is one. A literal is split where a
    // letter after a hex escape would be read as part of it: "\x01B" would be the single byte
    // 0x1B.
    std::string reply;
    std::string name;  // when error is empty
    std::string error;
  };
  const std::string max_text(kClamdMaxReplyBytes - 1, 'x');  // with its NUL: exactly the bound
  const std::string eof = "read " + daemon_.address() + ": EOF";
  // A NUL ends the reply: without one the result is an EOF error, and bytes after it are ignored.
  // The name is what lies between "stream: " and " FOUND". An empty name is an error because it
  // would look the same as "stream: OK", and "stream: FOUND" has a single space that cannot serve
  // both ends. Bytes from 0x80 up are allowed, as in the UTF-8 name. In the last case one more
  // byte pushes the NUL past the bound, so it is not seen and the outcome is EOF.
  const std::vector<Case> cases = {
      {"stream: OK\0"s, "", ""},
      {"stream: Eicar-Test-Signature FOUND\0"s, "Eicar-Test-Signature", ""},
      {"stream: Name With Spaces FOUND\0"s, "Name With Spaces", ""},
      {"stream: OK\0trailing bytes"s, "", ""},
      {"INSTREAM size limit exceeded. ERROR\0"s, "", "clamd: INSTREAM size limit exceeded. ERROR"},
      {"stream: ok\0"s, "", "clamd: stream: ok"},
      {"stream:  FOUND\0"s, "", "clamd: stream:  FOUND"},
      {"stream: FOUND\0"s, "", "clamd: stream: FOUND"},
      // A name is one line of printable text: a control character in it (a forged second
      // record line, a terminal escape) makes the whole reply a daemon error.
      {"stream: Evil\n{\"path\":\"x\"} FOUND\0"s, "", "clamd: stream: Evil\n{\"path\":\"x\"} FOUND"},
      {"stream: Name\r FOUND\0"s, "", "clamd: stream: Name\r FOUND"},
      {"stream: \tTab FOUND\0"s, "", "clamd: stream: \tTab FOUND"},
      {"stream: A\x01"
       "B FOUND\0"s,
       "",
       "clamd: stream: A\x01"
       "B FOUND"},
      {"stream: A\x1b[31m FOUND\0"s, "", "clamd: stream: A\x1b[31m FOUND"},
      {"stream: A\x1f FOUND\0"s, "", "clamd: stream: A\x1f FOUND"},
      {"stream: A\x7f FOUND\0"s, "", "clamd: stream: A\x7f FOUND"},
      {"stream: Caf\xc3\xa9 ~! FOUND\0"s, "Caf\xc3\xa9 ~!", ""},
      {"\0"s, "", "clamd: "},
      {"stream: OK", "", eof},
      {"", "", eof},
      {max_text + std::string(1, '\0'), "", "clamd: " + max_text},
      {max_text + "x" + std::string(1, '\0'), "", eof},
  };
  for (const Case& c : cases) {
    // The replies built from max_text are long, so the trace shows only their beginning.
    SCOPED_TRACE(c.reply.substr(0, 40));
    daemon_.Answer(Behaviour::kReply, c.reply);
    auto name = Scan(path);
    // The choice rests on the error field, because an empty name is a valid result: it is what
    // "stream: OK" gives.
    if (c.error.empty()) {
      ASSERT_TRUE(name.ok()) << name.error().text();
      EXPECT_EQ(*name, c.name);
    } else {
      ASSERT_FALSE(name.ok());
      EXPECT_EQ(name.error().text(), c.error);
    }
  }
}

TEST_F(StandInTest, StreamsTheFileInChunksAsTheReadsReturnThem) {
  struct Case {
    std::string name;
    std::string content;
    // Chunk lengths in the order received, including the zero length that ends an INSTREAM
    // transfer.
    std::vector<uint32_t> chunks;
  };
  // An empty file still sends the terminating zero. A file of exactly one chunk must not produce
  // an extra empty chunk, which would look like the end of the stream, and 65,537 bytes split into
  // 65,536 and 1.
  const std::vector<Case> cases = {
      {"empty", "", {0}},
      {"small", "abc", {3, 0}},
      {"one read", std::string(kClamdChunkBytes, 'a'), {65536, 0}},
      {"one byte more", std::string(kClamdChunkBytes + 1, 'b'), {65536, 1, 0}},
  };
  daemon_.Answer(Behaviour::kReply);
  size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = Scan(dir_.WriteFile(c.name, c.content));
    ASSERT_TRUE(name.ok()) << name.error().text();
    // The count is cumulative over the loop, so waiting for one more exchange than before makes
    // back() the exchange of this case.
    auto exchanges = daemon_.WaitForExchanges(++done);
    ASSERT_EQ(exchanges.size(), done);
    const auto& seen = exchanges.back();
    // The "z" prefix tells clamd that the command is ended by a NUL, and that its reply will be
    // too.
    EXPECT_EQ(seen.command, "zINSTREAM\0"s);
    EXPECT_EQ(seen.chunks, c.chunks);
    EXPECT_EQ(seen.data, c.content);
  }
  EXPECT_EQ(daemon_.connections(), cases.size());  // one connection per file
}

// The file is opened only once the daemon is connected: what is not a regular file is
// skipped then, and a missing file is the platform's error.
TEST_F(StandInTest, FilesThatCannotBeStreamedAreRefusedAfterConnecting) {
  daemon_.Answer(Behaviour::kReply);
  const std::string target = dir_.WriteFile("target", "content");
  // The target is an ordinary readable file, so a refusal can only be due to the link.
  std::filesystem::create_symlink(target, dir_.Join("link"));
  // Nothing opens the fifo for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0600), 0);
  const std::string big = dir_.Join("big");
  // Extending an empty file with truncate puts it one byte over the stream limit without writing
  // that much data.
  ASSERT_EQ(::truncate(dir_.WriteFile("big", "").c_str(), kClamdMaxStreamBytes + 1), 0);

  size_t connections = 0;
  for (const std::string& path : {dir_.Join("link"), dir_.Join("fifo"), big}) {
    SCOPED_TRACE(path);
    auto name = Scan(path);
    ASSERT_FALSE(name.ok());
    EXPECT_TRUE(name.error().Is(ErrSkipped())) << name.error().text();
    // The running total must grow by one for each refused file, which shows that the refusal came
    // after the connection and not before it.
    EXPECT_EQ(daemon_.WaitForExchanges(++connections).size(), connections);
  }
  auto missing = Scan(dir_.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text();
  // Each connected, and none sent a single chunk.
  auto exchanges = daemon_.WaitForExchanges(++connections);
  EXPECT_EQ(exchanges.size(), connections);
  for (const auto& seen : exchanges) EXPECT_TRUE(seen.chunks.empty());
}

TEST_F(StandInTest, ADaemonThatNeverAnswersFailsAtTheDeadline) {
  daemon_.Answer(Behaviour::kNeverAnswer);
  ClamdTimeouts timeouts;
  timeouts.exchange = std::chrono::milliseconds(200);
  auto name = Scan(dir_.WriteFile("file", "content"), timeouts);
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().system_code(), ETIMEDOUT) << name.error().text();
}

TEST_F(StandInTest, TheEndOfTheContextClosesTheConnectionAtOnce) {
  daemon_.Answer(Behaviour::kNeverAnswer);
  const std::string path = dir_.WriteFile("file", "content");
  auto [ctx, scope] = Context().WithCancel();
  CancelScope& cancel = scope;  // clang 14 cannot capture a structured binding in a lambda
  std::thread canceller([&] {
    daemon_.WaitForExchanges(1);  // the stream is sent; the client now waits for a reply
    cancel();
  });
  // With the default 60-second deadline, only the cancellation can end this call.
  auto name = ClamdContext(ctx, daemon_.address(), path);
  // The join comes before the assertions, because a failing ASSERT returns from the test and
  // destroying a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(name.ok());
  EXPECT_TRUE(name.error().Is(Context::Canceled())) << name.error().text();

  // The context stays ended, so a new call with it must fail with the same error although the
  // daemon is still there.
  auto ended = ClamdContext(ctx, daemon_.address(), path);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(Context::Canceled())) << ended.error().text();
}

TEST(ClamdTest, ReachesDaemonsOnLoopbackTCP) {
  TempDir dir;
  const std::string path = dir.WriteFile("file", "content");
  for (auto listen : {StandInClamd::Listen::kTCP4, StandInClamd::Listen::kTCP6}) {
    StandInClamd daemon(listen);
    SCOPED_TRACE(daemon.address());
    daemon.Answer(Behaviour::kReply, "stream: Over TCP FOUND\0"s);
    auto name = ClamdContext(Context(), daemon.address(), path);
    ASSERT_TRUE(name.ok()) << name.error().text();
    EXPECT_EQ(*name, "Over TCP");
  }
}

// Neither the daemon nor the file exists in either half, so the error reported shows which of the
// two was tried first.
TEST(ClamdTest, AnUnreachableDaemonIsAConnectionErrorWhateverTheFile) {
  TempDir dir;
  auto missing_socket = ClamdContext(Context(), "unix://" + dir.Join("absent.sock"), dir.Join("absent-file"));
  ASSERT_FALSE(missing_socket.ok());
  EXPECT_TRUE(missing_socket.error().IsNotFound()) << missing_socket.error().text();
  // A missing file is a not-found error as well, so the word "connect" is what ties this one to
  // the socket.
  EXPECT_NE(missing_socket.error().text().find("connect"), std::string::npos);

  uint16_t port = 0;
  {
    StandInClamd closed(StandInClamd::Listen::kTCP4);  // a port that was just free again
    port = static_cast<uint16_t>(std::stoi(closed.address().substr(closed.address().rfind(':') + 1)));
  }
  auto refused = ClamdContext(Context(), "tcp://127.0.0.1:" + std::to_string(port), dir.Join("absent-file"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().system_code(), ECONNREFUSED) << refused.error().text();
}

// A loopback listener that never accepts, with its accept queue filled: the kernel then
// drops further connection attempts, so a connect waits until its deadline.
class UnansweredListener {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. If any
  // of the three calls fails, port_ stays 0 and ok() reports it, since a constructor cannot use
  // ASSERT.
  UnansweredListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // A backlog of 0 still queues one connection; a few more make sure the queue is full.
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because once the queue is full a blocking connect would stall the
      // constructor itself. The result is ignored: an attempt still in progress is the expected
      // state.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers_.push_back(fd);
    }
    // Gives the loopback handshakes time to complete, so that the queue is full before a test
    // connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~UnansweredListener() {
    for (int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  // The object owns its descriptors, and a copy would close the same numbers a second time.
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(ClamdTest, AConnectionThatIsNeverAcceptedFailsAtTheConnectDeadline) {
  UnansweredListener listener;
  ASSERT_TRUE(listener.ok());
  TempDir dir;
  // The file is present and readable, so the failure can only come from the connection.
  const std::string path = dir.WriteFile("file", "content");
  ClamdTimeouts timeouts;
  timeouts.connect = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto name = ClamdContext(Context(), listener.address(), path, timeouts);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().system_code(), ETIMEDOUT) << name.error().text();
  EXPECT_NE(name.error().text().find("connect"), std::string::npos) << name.error().text();
  // It ended at the connect deadline, not at the exchange's 60 seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // The upper bound leaves a wide margin for a slow machine while staying well under the 60
  // seconds it has to be told apart from.
  EXPECT_LT(waited, std::chrono::seconds(30));
}

// Debian's clamd with a private configuration and a database of one pattern.
class RealClamdTest : public ::testing::Test {
 protected:
  static constexpr const char* kSignature = "Kesto.Test.Pattern";
  static constexpr const char* kPatternText = "KESTO-CLAMD-TEST-PATTERN";
  // The daemon is started once for the suite and shared by its tests through the static pointer.
  static void SetUpTestSuite() {
    ClamdDaemon::Options options;
    options.signatures = {{kSignature, HexLower(kPatternText)}};
    daemon_ = std::make_unique<ClamdDaemon>(options);
  }
  // Stops the daemon when the suite ends instead of leaving it to static destruction at process
  // exit.
  static void TearDownTestSuite() { daemon_.reset(); }
  // A fatal failure in SetUp keeps the test body from running, so the test fails with this message
  // and does not go on to use a daemon that is not there.
  void SetUp() override { ASSERT_TRUE(daemon_->running()) << "the ClamAV daemon is needed for these tests"; }

  static std::unique_ptr<ClamdDaemon> daemon_;
  TempDir dir_;
};

std::unique_ptr<ClamdDaemon> RealClamdTest::daemon_;

TEST_F(RealClamdTest, ReportsThePatternOverBothTransports) {
  // The pattern straddles the first chunk boundary: the daemon sees the stream whole.
  std::string content(kClamdChunkBytes - 5, '.');
  // With 65,536-byte chunks the 24-byte text starts at offset 65,531: "KESTO" ends the first chunk
  // and the other 19 bytes open the second.
  content += kPatternText;
  content += std::string(100, '.');
  const std::string detected = dir_.WriteFile("detected", content);
  // At 70,000 bytes this file also takes two chunks, so both files are sent in the same way.
  const std::string clean = dir_.WriteFile("clean", std::string(70'000, 'c'));
  for (const std::string& address : {daemon_->unix_address(), daemon_->tcp_address()}) {
    SCOPED_TRACE(address);
    auto name = ClamdContext(Context(), address, detected);
    ASSERT_TRUE(name.ok()) << name.error().text();
    // Reported turns the configured signature into the name expected from the daemon, so the test
    // does not spell that form out.
    EXPECT_EQ(*name, ClamdDaemon::Reported(kSignature));
    auto none = ClamdContext(Context(), address, clean);
    ASSERT_TRUE(none.ok()) << none.error().text();
    EXPECT_EQ(*none, "");
  }
}

TEST(RealClamdLimitTest, TheDaemonsSizeLimitReplyIsAnError) {
  ClamdDaemon::Options options;
  // The content below is only the letter 'a', so this signature cannot match and the size limit
  // alone decides the reply.
  options.signatures = {{"Kesto.Unused", "00112233445566778899"}};
  options.stream_max_length = 1024;
  ClamdDaemon daemon(options);
  ASSERT_TRUE(daemon.running());
  TempDir dir;
  // The daemon answers and closes as soon as a chunk passes its limit. A small file may be
  // sent whole before that; a large one meets the closed socket while still being sent.
  // Either way its answer is the error.
  for (size_t size : {size_t{3000}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    auto name = ClamdContext(Context(), daemon.unix_address(), dir.WriteFile("file", std::string(size, 'a')));
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().text(), "clamd: INSTREAM size limit exceeded. ERROR");
  }
}

}  // namespace
}  // namespace kesto::engine
