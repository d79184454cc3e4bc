#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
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
  for (int i = 0; i < 10; i++) pool.submit([&] { g.pass(); });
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
  for (int i = 0; i < 8; i++) pool.submit([&] { ran++; });
  EXPECT_TRUE(eventually([&] { return ran == 8 && pool.threads() == 0; })) << pool.threads();
  pool.submit([&] { ran++; });  // a new thread for new work
  EXPECT_TRUE(eventually([&] { return ran == 9; }));
}

TEST(WorkerPool, WithoutAnyThreadTheCallerRunsTheTask) {
  int starts = 0;
  auto failing = [&](std::function<void()>) {
    starts++;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  std::thread::id ranOn;
  {
    workerPool pool(4, 10s, failing);
    pool.submit([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(pool.threads(), 0u);
  }  // and the pool ends without waiting for a thread that never was
  EXPECT_EQ(starts, 1);
}

TEST(WorkerPool, AFailedStartLeavesTheTaskToTheRunningThreads) {
  std::atomic<int> starts{0};
  auto firstOnly = [&](std::function<void()> run) {
    if (starts++ > 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    workerPool::startDetached(std::move(run));
  };
  Gate g;
  std::atomic<bool> second{false};
  {
    workerPool pool(4, 10s, firstOnly);
    pool.submit([&] { g.pass(); });
    ASSERT_TRUE(g.waitInside(1));
    pool.submit([&] { second = true; });  // no thread for it yet, and the caller is not blocked
    EXPECT_FALSE(second);
    EXPECT_EQ(pool.threads(), 1u);
    g.open();
    EXPECT_TRUE(eventually([&] { return second.load(); }));
  }
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace tw
