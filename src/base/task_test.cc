/*
 * Checks that a background task outlives whatever its body throws, and that cleanup runs on both a
 * normal and a throwing exit. The log line is read from captured standard error.
 */
#include "base/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace tw {
namespace {

using ::testing::EndsWith;

TEST(RunCatching, AThrowingBodyEndsTheTaskWithALogLine) {
  struct Case {
    std::function<void()> body;
    // Starts with a blank and is matched at the end only, so whatever the log puts before the
    // task's name is left open. 42 is no std::exception and has no message to show.
    const char* line;
  } cases[] = {
      {[] { throw std::runtime_error("json: type must be string"); },
       " fetch job failed: json: type must be string\n"},
      {[] { throw std::bad_alloc(); }, " fetch job failed: std::bad_alloc\n"},
      {[] { throw 42; }, " fetch job failed: unknown exception\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    runCatching("fetch job", c.body);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), EndsWith(c.line));
  }
  ::testing::internal::CaptureStderr();
  bool ran = false;
  runCatching("fetch job", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ScopeExit, RunsOnEveryWayOut) {
  int released = 0;
  auto work = [&](bool fail) {
    scopeExit release([&] { released++; });
    if (fail) throw std::runtime_error("x");
  };
  work(false);
  // `release` is destroyed while the exception unwinds `work`, so the count is already 2 when the
  // exception is caught here.
  EXPECT_THROW(work(true), std::runtime_error);
  EXPECT_EQ(released, 2);
}

}  // namespace
}  // namespace tw
