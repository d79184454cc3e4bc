#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/worker_pool.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;

TEST(WorkerPool, GrowsWithBlockedTasksUpToTheCap) {
  Gate g;
  workerPool pool(4, 10s);
  for (int i = 0; i < 10; i++) EXPECT_TRUE(pool.submit([&] { g.pass(); }));
  ASSERT_TRUE(g.waitInside(4));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.inside(), 4);
  EXPECT_EQ(pool.threads(), 4u);
  g.open();
  EXPECT_TRUE(g.waitPassed(10));
}

TEST(WorkerPool, IdleThreadsEnd) {
  workerPool pool(8, 20ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; i++) EXPECT_TRUE(pool.submit([&] { ran++; }));
  EXPECT_TRUE(eventually([&] { return ran == 8 && pool.threads() == 0; })) << pool.threads();
  EXPECT_TRUE(pool.submit([&] { ran++; }));  // a new thread for new work
  EXPECT_TRUE(eventually([&] { return ran == 9; }));
}

// The caller is the serving thread: a task it submits never runs on it, whether or not a thread
// can be started for it.
TEST(WorkerPool, WithoutAnyThreadATaskIsRefusedNotRunByTheCaller) {
  int starts = 0;
  auto failing = [&](std::function<void()>) {
    starts++;
    return false;
  };
  bool ran = false;
  {
    workerPool pool(4, 10s, 16, failing);
    EXPECT_FALSE(pool.submit([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.threads(), 0u);
  }  // and the pool ends without waiting for a thread that never was
  EXPECT_FALSE(ran);
  EXPECT_EQ(starts, 1);
}

TEST(WorkerPool, AFailedStartLeavesTheTaskQueuedForTheRunningThreads) {
  std::atomic<int> starts{0};
  auto firstOnly = [&](std::function<void()> run) {
    if (starts++ > 0) return false;
    return startThread(std::move(run));
  };
  Gate g;
  std::atomic<bool> second{false};
  auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  {
    workerPool pool(4, 10s, 16, firstOnly);
    ASSERT_TRUE(pool.submit([&] { g.pass(); }));
    ASSERT_TRUE(g.waitInside(1));
    // No thread for it yet, and the caller is not blocked.
    EXPECT_TRUE(pool.submit([&] {
      ranOn = std::this_thread::get_id();
      second = true;
    }));
    EXPECT_FALSE(second);
    EXPECT_EQ(pool.threads(), 1u);
    g.open();
    EXPECT_TRUE(eventually([&] { return second.load(); }));
  }
  EXPECT_NE(ranOn, caller);
  EXPECT_EQ(starts, 2);
}

TEST(WorkerPool, TheQueueIsBounded) {
  Gate g;
  std::atomic<int> ran{0};
  workerPool pool(1, 10s, 2);
  ASSERT_TRUE(pool.submit([&] { g.pass(); }));
  ASSERT_TRUE(g.waitInside(1));
  EXPECT_TRUE(pool.submit([&] { ran++; }));
  EXPECT_TRUE(pool.submit([&] { ran++; }));
  EXPECT_FALSE(pool.submit([&] { ran += 100; }));
  g.open();
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_TRUE(pool.submit([&] { ran++; }));  // room again
  EXPECT_TRUE(eventually([&] { return ran == 3; }));
}

}  // namespace
}  // namespace tw
