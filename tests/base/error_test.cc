#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/syserror.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

namespace kesto {
namespace {

// The platform's own codes for the kinds the tests below reach through Error::System.
#if defined(_WIN32)
constexpr int kNotFoundCode = ERROR_FILE_NOT_FOUND;
constexpr int kExistsCode = ERROR_FILE_EXISTS;
constexpr int kLinkRefusedCode = ERROR_CANT_RESOLVE_FILENAME;
constexpr int kAccessDeniedCode = ERROR_ACCESS_DENIED;
#else
constexpr int kNotFoundCode = ENOENT;
constexpr int kExistsCode = EEXIST;
constexpr int kLinkRefusedCode = ELOOP;
constexpr int kAccessDeniedCode = EACCES;
#endif

TEST(Error, EmptyErrorIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(err.IsNotFound());
}

TEST(Error, WrapPutsContextBeforeCauseText) {
  Error cause = Error::Message("executable digest mismatch");
  Error wrapped = Error::Wrap("agent integrity", cause);
  EXPECT_EQ(wrapped.text(), "agent integrity: executable digest mismatch");
  EXPECT_TRUE(Error::Wrap("context", Error()).ok()) << "wrapping success stays success";
}

TEST(Error, IsSeesThroughWrappingButComparesIdentityNotText) {
  const Error sentinel = Error::Sentinel("file skipped");
  Error twice = Error::Wrap("outer", Error::WrapText("inner detail", sentinel));
  EXPECT_TRUE(twice.Is(sentinel));
  EXPECT_FALSE(Error::Message("file skipped").Is(sentinel)) << "same text, other origin";
  EXPECT_FALSE(sentinel.Is(twice)) << "a cause is not its wrapper";
}

TEST(Error, NotFoundIsTheSystemsOwnNotFound) {
  Error missing = Error::System(kNotFoundCode, "open", "/nonexistent/config.json");
#if defined(_WIN32)
  // The system's own wording, which differs between Windows versions (and Wine).
  EXPECT_EQ(missing.text(), "open /nonexistent/config.json: " + SystemErrorText(kNotFoundCode));
#else
  EXPECT_EQ(missing.text(), "open /nonexistent/config.json: no such file or directory");
#endif
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_FALSE(Error::System(kAccessDeniedCode, "open", "x").IsNotFound());
  EXPECT_FALSE(Error::Message("no such file or directory").IsNotFound()) << "the text makes no kind";
}

// A kind, however it was given, stays through any number of Wrap and WrapText, while the
// system code is the innermost error's own and is hidden by the first wrap. Not-found is
// the one kind that does not: it is told on the error as the file operation returned it,
// never through context a caller added, which makes the error the caller's own.
TEST(Error, KindSurvivesWrappingTheWayIsDoes) {
  struct Case {
    std::string name;
    Error origin;
    ErrorKind kind;
    std::optional<ErrorKind> wrapped = std::nullopt;  // when it differs from kind
  };
  const std::vector<Case> cases = {
      {"system not found", Error::System(kNotFoundCode, "open", "/x"), ErrorKind::kNotFound,
       ErrorKind::kNone},
      {"message of not found", Error::Message("no such program", ErrorKind::kNotFound), ErrorKind::kNotFound,
       ErrorKind::kNone},
      {"system exists", Error::System(kExistsCode, "create", "/x"), ErrorKind::kAlreadyExists},
      {"system refused link", Error::System(kLinkRefusedCode, "open", "/x"), ErrorKind::kLinkRefused},
      {"system of no kind", Error::System(kAccessDeniedCode, "open", "/x"), ErrorKind::kNone},
      {"message of a kind", Error::Message("server unreachable", ErrorKind::kUnavailable),
       ErrorKind::kUnavailable},
      {"plain message", Error::Message("broken"), ErrorKind::kNone},
      {"sentinel of a kind", Error::Sentinel("gave up", ErrorKind::kCancelled), ErrorKind::kCancelled},
      {"context canceled", Context::Canceled(), ErrorKind::kCancelled},
      {"context deadline", Context::DeadlineExceeded(), ErrorKind::kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.origin.kind(), c.kind);
    Error err = c.origin;
    for (int depth = 1; depth <= 3; ++depth) {
      SCOPED_TRACE(depth);
      err = depth % 2 == 1 ? Error::Wrap("layer", err) : Error::WrapText("layer said: " + err.text(), err);
      const ErrorKind wrapped = c.wrapped.value_or(c.kind);
      EXPECT_EQ(err.kind(), wrapped);
      EXPECT_TRUE(err.Is(wrapped));
      EXPECT_FALSE(err.IsNotFound());
      EXPECT_TRUE(err.Is(c.origin));
      EXPECT_EQ(err.system_code(), 0) << "context added by a caller hides the code";
    }
  }
  EXPECT_EQ(Error().kind(), ErrorKind::kNone);
  EXPECT_TRUE(Error::Wrap("layer", Error()).ok());
}

TEST(Error, SystemCodesMapToKinds) {
  struct Case {
    int code;
    ErrorKind kind;
  };
#if defined(_WIN32)
  // Windows codes and the Winsock codes sockets report through the same integer.
  const std::vector<Case> cases = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::kNotFound},
      {ERROR_PATH_NOT_FOUND, ErrorKind::kNotFound},
      {ERROR_FILE_EXISTS, ErrorKind::kAlreadyExists},
      {ERROR_ALREADY_EXISTS, ErrorKind::kAlreadyExists},
      {ERROR_CANT_RESOLVE_FILENAME, ErrorKind::kLinkRefused},
      {ERROR_NO_DATA, ErrorKind::kWouldBlock},
      {WSAEWOULDBLOCK, ErrorKind::kWouldBlock},
      {WAIT_TIMEOUT, ErrorKind::kTimedOut},
      {WSAETIMEDOUT, ErrorKind::kTimedOut},
      {ERROR_OPERATION_ABORTED, ErrorKind::kCancelled},
      {WSAECONNREFUSED, ErrorKind::kUnavailable},
      {WSAECONNRESET, ErrorKind::kUnavailable},
      {WSAEHOSTUNREACH, ErrorKind::kUnavailable},
      {ERROR_ACCESS_DENIED, ErrorKind::kNone},
      {ERROR_SHARING_VIOLATION, ErrorKind::kNone},
      {ERROR_DISK_FULL, ErrorKind::kNone},
      {0, ErrorKind::kNone},
  };
#else
  const std::vector<Case> cases = {
      {ENOENT, ErrorKind::kNotFound},
      {EEXIST, ErrorKind::kAlreadyExists},
      {EISDIR, ErrorKind::kIsDirectory},
      {ELOOP, ErrorKind::kLinkRefused},
      {EAGAIN, ErrorKind::kWouldBlock},
      {EWOULDBLOCK, ErrorKind::kWouldBlock},
      {ETIMEDOUT, ErrorKind::kTimedOut},
      {ECANCELED, ErrorKind::kCancelled},
      {ECONNREFUSED, ErrorKind::kUnavailable},
      {ECONNRESET, ErrorKind::kUnavailable},
      {ECONNABORTED, ErrorKind::kUnavailable},
      {ENETUNREACH, ErrorKind::kUnavailable},
      {EHOSTUNREACH, ErrorKind::kUnavailable},
      {ENETDOWN, ErrorKind::kUnavailable},
      {EHOSTDOWN, ErrorKind::kUnavailable},
      {EACCES, ErrorKind::kNone},
      {EPERM, ErrorKind::kNone},
      {ENOTDIR, ErrorKind::kNone},
      {ENOSPC, ErrorKind::kNone},
      {EINTR, ErrorKind::kNone},
      {0, ErrorKind::kNone},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(KindOfSystemCode(c.code), c.kind);
    const Error err = Error::System(c.code, "op", "subject");
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_EQ(err.system_code(), c.code);
  }
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // A Result that holds a value still answers error(), with the empty success Error.
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error::Message("broken");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "broken");
}

}  // namespace
}  // namespace kesto

namespace kesto {
namespace {

TEST(LowerCaseStart, LowersOnlyAPlainFirstWord) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Failed to connect to 10.0.0.1 port 443", "failed to connect to 10.0.0.1 port 443"},
      {"SSL certificate problem: self-signed certificate",
       "SSL certificate problem: self-signed certificate"},
      {"OpenSSL SSL_read: unexpected eof", "OpenSSL SSL_read: unexpected eof"},
      {"TLS", "TLS"},
      {"A", "a"},
      {"No such file or directory", "no such file or directory"},
      {"Could not resolve host: X.test", "could not resolve host: X.test"},
      {"already lower", "already lower"},
      {"", ""},
      {"ÉCHEC", "ÉCHEC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerCaseStart(c.in), c.out);
  }
}

}  // namespace
}  // namespace kesto
