/*
 * Four threads read the intervals while the main one replaces them 2000 times, to show that each
 * copy is consistent; a second test pins the defaults.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tw {
namespace {

TEST(IntervalsTest, ReadWhileAnotherThreadSetsThem) {
  const loopIntervals old = intervals();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      // The check holds even before the first update, because the defaults keep the same ratio:
      // 2000 * 15 = 30000.
      while (!stop) {
        loopIntervals v = intervals();
        // A reader sees one whole setting, never half of one.
        ASSERT_EQ(v.searchPoll.count() * 15, v.searchDeadline.count());
      }
    });
  }
  for (int i = 1; i <= 2000; i++) {
    loopIntervals v;
    v.searchPoll = Millis(i);
    v.searchDeadline = Millis(i * 15);
    setIntervals(v);
  }
  stop = true;
  for (auto& t : readers) t.join();
  // The settings are process-wide, so later tests would otherwise inherit the last values.
  setIntervals(old);
}

TEST(IntervalsTest, DefaultsAreTheServiceOnes) {
  loopIntervals d;
  EXPECT_EQ(d.musicBrainzPage, Millis(1000));
  EXPECT_EQ(d.searchPoll, Millis(2000));
  EXPECT_EQ(d.searchDeadline, Millis(30000));
  EXPECT_EQ(d.monitorPass, Millis(15000));
}

}  // namespace
}  // namespace tw
