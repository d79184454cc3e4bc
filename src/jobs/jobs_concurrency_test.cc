#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "jobs/jobs.h"

namespace tw {
namespace {

TEST(FetchEntryConcurrency, SnapshotsWhileAnotherThreadAppendsHoldWholeLines) {
  auto job = newFetchEntry("conc-snap", "A", "B");
  const std::string line(200, 'x');
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) job->appendLog(line);
    job->finish(Error());
  });
  size_t last = 0;
  for (;;) {
    fetchSnapshot s = job->snapshot();
    ASSERT_GE(s.Log.size(), last);
    last = s.Log.size();
    for (const auto& l : s.Log) ASSERT_EQ(l, line);
    if (s.Done) {
      EXPECT_EQ(s.Log.size(), 2000u);
      break;
    }
  }
  writer.join();
}

TEST(FetchEntryConcurrency, ManyThreadsAppendingToOneJobLoseNothing) {
  auto job = newFetchEntry("conc-many", "A", "B");
  std::vector<std::thread> threads;
  // 8 × 120 lines: within the log's cap, so every line is kept.
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      auto logf = job->logf();
      for (int i = 0; i < 120; i++) logf(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto log = job->snapshot().Log;
  ASSERT_EQ(log.size(), 960u);
  // Each thread's lines keep their order.
  std::vector<int> next(8, 0);
  for (const auto& l : log) {
    int t = std::stoi(l.substr(0, l.find(':')));
    EXPECT_EQ(std::stoi(l.substr(l.find(':') + 1)), next[t]++);
  }
}

TEST(FetchRegistryConcurrency, SimultaneousStartsForOneIdCreateOneJob) {
  for (int round = 0; round < 50; round++) {
    const std::string id = "conc-start-" + std::to_string(round);
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
      threads.emplace_back([&] {
        if (newFetchEntryUnlessRunning(id, "A", "B")) created++;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(created.load(), 1) << id;
  }
}

TEST(FetchRegistryConcurrency, ListingWhileJobsAreCreatedWrittenAndFinished) {
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    while (!stop) {
      for (const auto& s : listFetchEntries()) {
        ASSERT_TRUE(s.Log.empty());
        if (s.Done) {
          ASSERT_TRUE(s.Success || !s.ErrMsg.empty());
        }
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([t] {
      for (int i = 0; i < 200; i++) {
        auto job = newFetchEntry("conc-list-" + std::to_string(t) + "-" + std::to_string(i % 10),
                                 "A", "B");
        job->appendLog("line");
        job->finish(i % 2 ? Error() : Error::make("failed"));
        (void)findFetchEntry(job->ID);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  lister.join();
}

}  // namespace
}  // namespace tw
