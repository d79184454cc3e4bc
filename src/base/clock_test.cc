/*
 * Sets four distinct waits and three environment variables for one test, then checks the waits
 * that intervals() returns.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tw {
namespace {

TEST(IntervalsTest, TheEnvironmentOverridesEachWait) {
  // Values fill the fields in declaration order: the third, 3, is searchDeadline.
  testing::ScopedIntervals set({Millis(1), Millis(2), Millis(3), Millis(4)});
  testing::ScopedEnv poll("TARNWICK_SEARCH_POLL_MS", "50");
  testing::ScopedEnv monitor("TARNWICK_MONITOR_INTERVAL_MS", "0");
  testing::ScopedEnv deadline("TARNWICK_SEARCH_DEADLINE_MS", "12s");  // not a number: ignored
  loopIntervals v = intervals();
  EXPECT_EQ(v.musicBrainzPage, Millis(1));
  EXPECT_EQ(v.searchPoll, Millis(50));
  EXPECT_EQ(v.searchDeadline, Millis(3));
  EXPECT_EQ(v.monitorPass, Millis(0));
}

}  // namespace
}  // namespace tw
