/*
 * Checks that a lane keeps to its thread cap, starts waiting tasks in order, survives a task that
 * throws and recovers after a thread could not start. Real threads do the work: gates hold tasks
 * inside so that the lane's counters can be read while nothing moves, and injected starters count
 * the threads or refuse them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/background.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::eventually;
using testing::Gate;

// Starts real threads and counts the ones alive at once.
struct countingStarter {
  std::atomic<int> alive{0}, most{0}, started{0};
  threadStarter starter() {
    return [this](std::function<void()> run) {
      started++;
      return startThread([this, run = std::move(run)] {
        int now = ++alive;
        // A failed exchange reloads `m`, so the loop ends once this thread has stored its count or
        // another has stored one at least as high.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        run();
        alive--;
      });
    };
  }
};

TEST(BackgroundLane, RunsAtMostItsCapAndTheRestInOrder) {
  countingStarter threads;
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> queuedCalls{0};
  {
    backgroundLane lane("test", 8, threads.starter());
    for (int i = 0; i < 500; i++) {
      lane.submit(
          "task",
          [&, i] {
            // Only the first eight tasks block, which fills the cap, so the other 500 - 8 = 492
            // must queue.
            if (i < 8) gate.pass();
            std::lock_guard lock(mu);
            order.push_back(i);
          },
          [&] { queuedCalls++; });
    }
    ASSERT_TRUE(gate.waitInside(8));
    EXPECT_EQ(lane.running(), 8u);
    EXPECT_EQ(lane.waiting(), 492u);
    EXPECT_EQ(queuedCalls, 492);  // the first eight started at once and logged no wait
    gate.open();
    // The queue has to drain before the lane goes out of scope, since its destructor drops waiting
    // tasks.
    EXPECT_TRUE(eventually([&] { return lane.running() == 0 && lane.waiting() == 0; }));
  }
  EXPECT_EQ(threads.most, 8);
  EXPECT_EQ(threads.started, 8);  // a thread takes the next waiting task when done
  EXPECT_EQ(order.size(), 500u);

  // The waiting ones start in the order they came.
  order.clear();
  {
    backgroundLane lane("one at a time", 1);
    Gate first;
    lane.submit("first", [&] { first.pass(); });
    ASSERT_TRUE(first.waitInside(1));
    for (int i = 0; i < 50; i++) {
      lane.submit("task", [&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      });
    }
    first.open();
    // `running` alone is enough here: a thread gives up its slot only when it finds the queue
    // empty, under the same lock.
    EXPECT_TRUE(eventually([&] { return lane.running() == 0; }));
  }
  ASSERT_EQ(order.size(), 50u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// A task never runs on the thread that submits it: with no thread to be had it waits, and runs
// once a thread can start again.
TEST(BackgroundLane, ATaskWithoutAThreadWaitsAndNeverRunsOnItsCaller) {
  std::atomic<bool> canStart{false};
  // A false return makes the lane put the task back at the front of its queue.
  auto starter = [&](std::function<void()> run) { return canStart && startThread(std::move(run)); };
  std::atomic<int> ran{0};
  std::thread::id ranOn;
  bool queued = false;
  backgroundLane lane("test", 2, starter);
  lane.submit(
      "task",
      [&] {
        // Stored before `ran` is raised, so whoever sees `ran` at 1 can read `ranOn` without a
        // lock.
        ranOn = std::this_thread::get_id();
        ran++;
      },
      [&] { queued = true; });
  EXPECT_TRUE(queued);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(lane.waiting(), 1u);
  EXPECT_EQ(lane.running(), 0u);
  canStart = true;
  lane.retry();
  EXPECT_TRUE(eventually([&] { return ran == 1; }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(BackgroundLane, AStalledLaneIsRetriedWhenAnotherLanesTaskEnds) {
  std::atomic<bool> canStart{false};
  backgroundLane stalled("stalled", 1, [&](std::function<void()> run) {
    return canStart && startThread(std::move(run));
  });
  backgroundLane other("other", 1);
  std::atomic<bool> ran{false};
  stalled.submit("task", [&] { ran = true; });
  EXPECT_EQ(stalled.waiting(), 1u);
  canStart = true;
  // The stalled flag is shared by all lanes. Both this submit and the end of its task check it,
  // and whichever clears it first starts threads for the stalled lane.
  other.submit("task", [] {});
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(BackgroundLane, ATaskThatThrowsEndsAloneAndTheLaneGoesOn) {
  testing::CaptureStream log(stderr);
  backgroundLane lane("test", 1);
  std::atomic<bool> after{false};
  lane.submit("thrower", [] { throw std::runtime_error("boom"); });
  // With a cap of 1, this task can run only if the exception left the lane's thread able to go on
  // or give back its slot.
  lane.submit("next", [&] { after = true; });
  EXPECT_TRUE(eventually([&] { return after.load(); }));
  EXPECT_TRUE(
      eventually([&] { return log.text().find("thrower failed: boom") != std::string::npos; }));
}

TEST(BackgroundLane, TheServiceLanesAndTheirCaps) {
  EXPECT_EQ(laneFor(work::fetchJob).cap(), 8u);
  EXPECT_EQ(laneFor(work::downloadImport).cap(), 2u);
  EXPECT_EQ(laneFor(work::batchImport).cap(), 1u);
  EXPECT_EQ(laneFor(work::monitor).cap(), 1u);
}

}  // namespace
}  // namespace tw
