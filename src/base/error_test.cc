/*
 * Checks the Error chain and the Result that carries it: a success stays empty when wrapped, a
 * wrap puts its context in front and keeps the cause reachable, and an errno survives wrapping.
 * The last test expects one of two outcomes, chosen by NDEBUG, for a Result built from a success.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tw {
namespace {

TEST(Error, SuccessIsEmptyAndWrappingItStaysSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_FALSE(wrap(ok, "context"));
  EXPECT_EQ(ok.text(), "");
}

TEST(Error, WrapPutsContextInFrontAndKeepsCause) {
  Error root = Error::make("SLSKD_URL is not configured");
  Error e = wrap(root, "create search");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "create search: SLSKD_URL is not configured");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "SLSKD_URL is not configured");
  Error twice = wrap(e, "fetch");
  EXPECT_EQ(twice.text(), "fetch: create search: SLSKD_URL is not configured");
  EXPECT_EQ(twice.cause()->cause()->text(), "SLSKD_URL is not configured");
}

TEST(Error, SystemErrorsReadLikeTheOperatingSystemSaysThemInLowerCase) {
  Error e = Error::fromErrno("open /x", ENOENT);
  EXPECT_EQ(e.text(), "open /x: no such file or directory");
  EXPECT_EQ(e.sysErrno(), ENOENT);
  // The "scan" layer is no system error itself, so the number has to come from the cause beneath
  // it.
  EXPECT_EQ(wrap(e, "scan").sysErrno(), ENOENT);
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  Result<int> e = Error::make("bad");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "bad");
}

// A success holds no value to give: a build with assertions stops at once, any other build
// makes it a failure instead of a Result that is neither.
TEST(ResultDeathTest, BuiltFromASuccessIsRefused) {
  // The lambda delays the construction, so that with assertions on it happens inside
  // EXPECT_DEATH's child process and not in the test itself.
  auto fromSuccess = [] {
    Error none;
    return Result<int>(none);
  };
#ifdef NDEBUG
  Result<int> r = fromSuccess();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "internal error: a result with neither a value nor an error");
#else
  EXPECT_DEATH((void)fromSuccess(), "a Result was built from a success");
#endif
}

}  // namespace
}  // namespace tw
