// Many fetch jobs at once: they share a bounded number of threads and every one of them ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "base/background.h"
#include "discover/discover.h"
#include "testing/discover_fixture.h"
#include "jobs/jobs.h"

namespace tw {
namespace {

using testing::FakeSlskd;

int processThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(ManyFetchJobs, ShareTheCappedThreadsAndAllEnd) {
  testing::discoverServices services;
  // Each search takes a while, so that the jobs pile up; none finds a folder, so each job ends
  // with the fetch.
  services.slskd.slowDown(FakeSlskd::Route::CreateSearch, Millis(20));
  constexpr int jobs = 500;
  const size_t cap = laneFor(work::fetchJob).cap();
  auto fetch = [](const std::string& id) {
    httpRequest req;
    req.method = "POST";
    req.setTarget("/discover/fetch");
    req.body = R"({"id":")" + id + R"(","artist":"A","album":"B"})";
    httpResponse res;
    handleDiscoverFetch(req, res);
    return res.status;
  };
  // One job first, so that the fakes and the client have started the threads they keep.
  ASSERT_EQ(fetch("many-warm-up"), 200);
  ASSERT_TRUE(testing::eventually([] { return findFetchEntry("many-warm-up")->done(); }));
  int before = processThreads();
  for (int i = 0; i < jobs; i++) ASSERT_EQ(fetch("many-" + std::to_string(i)), 200);
  // A job that waits is a job like any other: found, listed, with the wait in its log.
  auto last = findFetchEntry("many-" + std::to_string(jobs - 1));
  ASSERT_TRUE(last);
  EXPECT_THAT(last->snapshot().Log, ::testing::Contains("Waiting for a free slot…"));
  int most = 0;
  size_t mostRunning = 0;
  auto allDone = [&] {
    most = std::max(most, processThreads());
    mostRunning = std::max(mostRunning, laneFor(work::fetchJob).running());
    for (int i = 0; i < jobs; i++) {
      auto job = findFetchEntry("many-" + std::to_string(i));
      if (!job || !job->done()) return false;
    }
    return true;
  };
  EXPECT_TRUE(testing::eventually(allDone, std::chrono::seconds(120)));
  EXPECT_LE(mostRunning, cap);
  // The fetch lane's threads, and a few short-lived ones of the HTTP libraries (name lookups,
  // the fakes' connections): nowhere near a thread per job.
  EXPECT_LE(most - before, static_cast<int>(cap) + 16) << "before: " << before;
  EXPECT_EQ(laneFor(work::fetchJob).waiting(), 0u);
  size_t listed = 0;
  for (const auto& job : listFetchEntries()) listed += job.ID.rfind("many-", 0) == 0;
  listed--;  // the warm-up
  EXPECT_EQ(listed, static_cast<size_t>(jobs));
}

}  // namespace
}  // namespace tw
