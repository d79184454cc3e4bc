/*
 * Runs writers, readers and starters of fetch jobs on parallel threads and checks what callers can
 * see: whole lines in order, no lost lines, one job per id, listings without logs. Most tests
 * share the process-wide registry and leave their entries in it, so each uses ids of its own. The
 * last one also opens a state store, and therefore empties the registry before and after and joins
 * its threads before closing the store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "jobs/jobs.h"
#include "testing/testing.h"

namespace tw {
namespace {

TEST(FetchEntryConcurrency, SnapshotsWhileAnotherThreadAppendsHoldWholeLines) {
  auto job = newFetchEntry("conc-snap", "A", "B");
  // Distinct lines (a repeated one would be counted, not added), within the log's cap.
  auto line = [](int i) { return std::to_string(1000 + i) + std::string(196, 'x'); };
  std::thread writer([&] {
    // 900 lines stay below the 1000 a log keeps, so no line is left out and index i of a snapshot
    // is line i.
    for (int i = 0; i < 900; i++) job->appendLog(line(i));
    job->finish(Error());
  });
  size_t last = 0;
  for (;;) {
    fetchSnapshot s = job->snapshot();
    ASSERT_GE(s.Log.size(), last);
    last = s.Log.size();
    for (size_t i = 0; i < s.Log.size(); i++) ASSERT_EQ(s.Log[i], line(static_cast<int>(i)));
    // finish comes after the last append on the same thread, so a snapshot that shows Done must
    // hold all 900 lines.
    if (s.Done) {
      EXPECT_EQ(s.Log.size(), 900u);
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
      // The "thread:number" texts all differ, so no two neighbours merge into one counted line,
      // however the threads interleave.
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
        // The winner's job is not finished, so it still runs when the other five threads ask and
        // they get null.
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
      // A listing copies neither a log nor an error.
      for (const auto& s : listFetchEntries()) {
        ASSERT_TRUE(s.Log.empty());
        ASSERT_TRUE(s.ErrMsg.empty());
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([t] {
      for (int i = 0; i < 200; i++) {
        // With i % 10 each thread reuses ten ids, so its 200 jobs replace earlier entries while
        // the lister walks the registry.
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

TEST(FetchRegistryConcurrency, JobsWrittenThroughFromManyThreadsAreStoredWhole) {
  testing::TempDir tmp;
  clearFetchRegistryForTest();
  ASSERT_FALSE(openProcessState(tmp.path()));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)listFetchEntries();
      if (auto job = findFetchEntry("conc-store-0-0")) (void)job->snapshot();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([t] {
      for (int j = 0; j < 5; j++) {
        auto job = newFetchEntry(fmt::format("conc-store-{}-{}", t, j), "A", "B");
        // "again" comes at 0, 3, 6 and so on, never twice in a row, so the 60 appends stay 60
        // lines.
        for (int i = 0; i < 60; i++) job->appendLog(i % 3 ? "line " + std::to_string(i) : "again");
        job->finish(Error());
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  reader.join();
  // These copies carry no logs; they supply the ids to look up after the reload.
  std::vector<fetchSnapshot> before = listFetchEntries();
  closeProcessState();
  clearFetchRegistryForTest();
  ASSERT_FALSE(openProcessState(tmp.path()));
  // 4 threads × 5 jobs, well below keptFinishedJobs, so every one returns to the registry.
  ASSERT_EQ(*restoreFetchEntries(), 20u);
  for (const fetchSnapshot& b : before) {
    auto now = findFetchEntry(b.ID);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->snapshot().Log.size(), 60u) << b.ID;
    EXPECT_TRUE(now->snapshot().Success);
  }
  closeProcessState();
  clearFetchRegistryForTest();
}

}  // namespace
}  // namespace tw
