// The run state read by page requests while the run publishes its progress.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "importer/session.h"

namespace tw {
namespace {

// Each published progress names its album after its count, so a reader can tell a torn copy.
TEST(RunState, ProgressIsReadWholeWhileTheRunPublishesIt) {
  ASSERT_TRUE(claimRun());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, seen{0}, started{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      started++;
      while (!stop) {
        RunState s = readRunState();
        if (!s.running) continue;
        seen++;
        if (s.progress.total != 0 &&
            s.progress.album != "album " + std::to_string(s.progress.done) + " of a long name")
          torn++;
      }
    });
  }
  while (started < 4) std::this_thread::yield();
  for (int done = 0; done < 20000; done++)
    setRunProgress({"album " + std::to_string(done) + " of a long name", done, 20000});
  endRun();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen, 0);
  RunState after = readRunState();
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.progress.total, 0);
}

}  // namespace
}  // namespace tw
