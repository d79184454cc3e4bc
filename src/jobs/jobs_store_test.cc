// The registry with a state store: every change written through, the jobs back after a restart,
// and only the running and the most recent finished jobs in memory.
#include <gtest/gtest.h>

#include "jobs/jobs.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace tw::testing;

class FetchStore : public ::testing::Test {
 protected:
  void SetUp() override {
    clearFetchRegistryForTest();
    ASSERT_FALSE(openProcessState(tmp.path()));
  }
  void TearDown() override {
    closeProcessState();
    clearFetchRegistryForTest();
  }
  // As a start-up does it: a new store on the same file, the registry filled from it.
  size_t restart() {
    closeProcessState();
    clearFetchRegistryForTest();
    EXPECT_FALSE(openProcessState(tmp.path()));
    auto n = restoreFetchEntries();
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : 0;
  }
  TempDir tmp;
};

TEST_F(FetchStore, JobsComeBackAsTheyWereAndGoOnWriting) {
  auto ok = newFetchEntry("done-1", "A", "Done");
  ok->appendLog("one");
  ok->appendLog("one");
  ok->appendLog("[import] No cover art found; tracks left without one");
  ok->finish(Error());
  auto failed = newFetchEntry("fail-1", "A", "Failed");
  failed->finish(Error::make("create search: no"));
  auto running = newFetchEntry("run-1", "A", "Running");
  for (int i = 0; i < 1200; i++) running->appendLog("line " + std::to_string(i));
  // A job replaced under its id is forgotten, and its holder's writes reach memory only.
  auto replaced = newFetchEntry("twice", "A", "Old");
  auto again = newFetchEntry("twice", "A", "New");
  replaced->appendLog("late");
  std::vector<fetchSnapshot> before;
  for (const char* id : {"done-1", "fail-1", "run-1", "twice"})
    before.push_back(findFetchEntry(id)->snapshot());

  EXPECT_EQ(restart(), 4u);
  for (const fetchSnapshot& b : before) {
    auto now = findFetchEntry(b.ID);
    ASSERT_TRUE(now) << b.ID;
    EXPECT_EQ(writeJson(toJson(now->snapshot())), writeJson(toJson(b)));
  }
  EXPECT_EQ(findFetchEntry("done-1")->snapshot().Warnings,
            std::vector<std::string>{"no cover art found"});
  EXPECT_EQ(findFetchEntry("twice")->Album, "New");
  auto r = findFetchEntry("run-1");
  r->appendLog("after the restart");
  r->finish(Error());
  // A key larger than every one before.
  EXPECT_GT(newFetchEntry("new-1", "A", "B")->Key, again->Key);
  restart();
  auto log = findFetchEntry("run-1")->snapshot().Log;
  EXPECT_EQ(log.back(), "after the restart");
  EXPECT_EQ(log[100], "… 201 lines left out …");
  EXPECT_TRUE(findFetchEntry("run-1")->snapshot().Success);
}

TEST_F(FetchStore, TenThousandJobsStoredFiveHundredInMemoryAndEachOneFound) {
  for (int i = 0; i < 10000; i++) {
    auto job = newFetchEntry("job-" + std::to_string(i), "A", "B");
    job->appendLog("line of " + std::to_string(i));
    job->finish(i % 2 ? Error() : Error::make("failed " + std::to_string(i)));
  }
  // A job fetched again takes its place among the finished ones once.
  for (int i = 0; i < 3; i++) newFetchEntry("job-9999", "A", "B")->finish(Error());
  newFetchEntry("job-9999", "A", "B")->appendLog("line of 9999");
  findFetchEntry("job-9999")->finish(Error());
  auto running = newFetchEntry("running", "A", "B");
  auto check = [&] {
    auto list = listFetchEntries();
    ASSERT_EQ(list.size(), keptFinishedJobs + 1);
    EXPECT_EQ(list[0].ID, "running");  // newest first
    EXPECT_EQ(list[1].ID, "job-9999");
    EXPECT_EQ(list.back().ID, "job-9500");
    auto oldest = findFetchEntry("job-0");
    ASSERT_TRUE(oldest);
    fetchSnapshot s = oldest->snapshot();
    EXPECT_EQ(s.Log, std::vector<std::string>{"line of 0"});
    EXPECT_EQ(s.ErrMsg, "failed 0");
    EXPECT_FALSE(findFetchEntry("job-10000"));
  };
  check();
  EXPECT_EQ(restart(), keptFinishedJobs + 1);
  check();
}

TEST(FetchRegistryWithoutStore, KeepsEveryJobInMemory) {
  clearFetchRegistryForTest();
  for (int i = 0; i < 600; i++) newFetchEntry("mem-" + std::to_string(i), "A", "B")->finish({});
  auto list = listFetchEntries();
  ASSERT_EQ(list.size(), 600u);
  EXPECT_EQ(list.front().ID, "mem-599");
  clearFetchRegistryForTest();
}

// Clearing forgets finished jobs in the store too: not found, not back after a restart.
TEST_F(FetchStore, ClearedJobsAreForgottenInTheStore) {
  newFetchEntry("cleared-done", "A", "Done")->finish(Error());
  newFetchEntry("cleared-failed", "A", "Failed")->finish(Error::make("no"));
  auto running = newFetchEntry("kept-running", "A", "Running");
  EXPECT_EQ(clearFinishedFetchEntries(), 2u);
  EXPECT_FALSE(findFetchEntry("cleared-done"));
  EXPECT_FALSE(findFetchEntry("cleared-failed"));
  EXPECT_EQ(findFetchEntry("kept-running"), running);
  EXPECT_EQ(restart(), 1u);
  EXPECT_FALSE(findFetchEntry("cleared-done"));
  EXPECT_TRUE(findFetchEntry("kept-running"));
}

}  // namespace
}  // namespace tw
