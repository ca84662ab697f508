/*
 * Pins how errors compose and compare. Wrapping puts a context before the text and keeps the cause
 * reachable by identity, while the not-found kind is answered only by the system error itself, not
 * by a wrapper around it. An Error without content stands for success, and Result builds on that:
 * it holds either a value or the Error it was made from.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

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

TEST(Error, NotFoundOnlyOnTheSystemErrorItself) {
  Error missing = Error::System(ENOENT, "open", "/nonexistent/config.json");
  EXPECT_EQ(missing.text(), "open /nonexistent/config.json: no such file or directory");
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_FALSE(Error::Wrap("read configuration", missing).IsNotFound())
      << "context added by a caller hides the kind";
  // EACCES goes through the same System call as ENOENT above, so the kind must come from the errno
  // value and not from the way the error was made.
  EXPECT_FALSE(Error::System(EACCES, "open", "x").IsNotFound());
  EXPECT_FALSE(Error::Message("no such file or directory").IsNotFound());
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
