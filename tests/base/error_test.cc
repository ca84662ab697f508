#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/syserror.h"

namespace kesto {
namespace {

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
  Error missing = Error::System(ENOENT, "open", "/nonexistent/config.json");
  EXPECT_EQ(missing.text(), "open /nonexistent/config.json: no such file or directory");
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_FALSE(Error::System(EACCES, "open", "x").IsNotFound());
  EXPECT_FALSE(Error::Message("no such file or directory").IsNotFound()) << "the text makes no kind";
}

// A kind, however it was given, stays through any number of Wrap and WrapText, while the
// system code is the innermost error's own and is hidden by the first wrap.
TEST(Error, KindSurvivesWrappingTheWayIsDoes) {
  struct Case {
    std::string name;
    Error origin;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"system not found", Error::System(ENOENT, "open", "/x"), ErrorKind::kNotFound},
      {"system exists", Error::System(EEXIST, "create", "/x"), ErrorKind::kAlreadyExists},
      {"system refused link", Error::System(ELOOP, "open", "/x"), ErrorKind::kLinkRefused},
      {"system of no kind", Error::System(EACCES, "open", "/x"), ErrorKind::kNone},
      {"message of a kind", Error::Message("server unreachable", ErrorKind::kUnavailable), ErrorKind::kUnavailable},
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
      EXPECT_EQ(err.kind(), c.kind);
      EXPECT_TRUE(err.Is(c.kind));
      EXPECT_EQ(err.IsNotFound(), c.kind == ErrorKind::kNotFound);
      EXPECT_TRUE(err.Is(c.origin));
      EXPECT_EQ(err.system_code(), 0) << "context added by a caller hides the code";
    }
  }
  EXPECT_EQ(Error().kind(), ErrorKind::kNone);
  EXPECT_TRUE(Error::Wrap("layer", Error()).ok());
}

// errno values: the Windows build maps Windows and Winsock codes instead, which this table
// does not hold.
#if !defined(_WIN32)
TEST(Error, SystemCodesMapToKinds) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {ENOENT, ErrorKind::kNotFound},        {EEXIST, ErrorKind::kAlreadyExists},
      {EISDIR, ErrorKind::kIsDirectory},     {ELOOP, ErrorKind::kLinkRefused},
      {EAGAIN, ErrorKind::kWouldBlock},      {EWOULDBLOCK, ErrorKind::kWouldBlock},
      {ETIMEDOUT, ErrorKind::kTimedOut},     {ECANCELED, ErrorKind::kCancelled},
      {ECONNREFUSED, ErrorKind::kUnavailable}, {ECONNRESET, ErrorKind::kUnavailable},
      {ECONNABORTED, ErrorKind::kUnavailable}, {ENETUNREACH, ErrorKind::kUnavailable},
      {EHOSTUNREACH, ErrorKind::kUnavailable}, {ENETDOWN, ErrorKind::kUnavailable},
      {EHOSTDOWN, ErrorKind::kUnavailable},  {EACCES, ErrorKind::kNone},
      {EPERM, ErrorKind::kNone},             {ENOTDIR, ErrorKind::kNone},
      {ENOSPC, ErrorKind::kNone},            {EINTR, ErrorKind::kNone},
      {0, ErrorKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(KindOfSystemCode(c.code), c.kind);
    const Error err = Error::System(c.code, "op", "subject");
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_EQ(err.system_code(), c.code);
  }
}
#endif

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error::Message("broken");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "broken");
}

}  // namespace
}  // namespace kesto
