#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "slskd/slskd.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeSlskd;

// Fetches of different releases at once share only the daemon: each gets its own search, its own
// folder and its own log, and each search is deleted once.
TEST(FetchConcurrency, SimultaneousFetchesKeepToTheirOwnSearch) {
  FakeSlskd fake;
  testing::ScopedEnv url("SLSKD_URL", fake.url());
  // A long deadline: a connection the fake's small backlog drops is retried only after a second.
  testing::ScopedIntervals fast{loopIntervals{Millis(1), Millis(1), Millis(30000), Millis(1)}};
  constexpr int kFetches = 8;
  for (int i = 0; i < kFetches; i++) {
    fake.setSearch(fmt::format("Artist Album {}", i), {"InProgress", "InProgress", "Completed"},
                   fmt::format("[{{\"username\":\"peer{0}\",\"files\":[{{\"filename\":"
                               "\"M\\\\Album {0}\\\\01.flac\",\"size\":{0}}}]}}]",
                               i));
  }
  std::vector<std::vector<std::string>> logs(kFetches);
  std::vector<Result<albumFolder>> results(kFetches, Error::make("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; i++) {
    threads.emplace_back([&, i] {
      results[i] = fetchRelease("Artist", fmt::format("Album {}", i),
                                [&logs, i](const std::string& l) { logs[i].push_back(l); });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kFetches; i++) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().text();
    EXPECT_EQ(results[i]->Username, fmt::format("peer{}", i));
    EXPECT_EQ(results[i]->Dir, fmt::format("M/Album {}", i));
    EXPECT_EQ(logs[i].front(), fmt::format("Starting fetch for: Artist Album {}", i));
    EXPECT_EQ(logs[i].back(), "Download queued — waiting for completion before import");
  }
  auto created = fake.createdSearches();
  auto deleted = fake.deletedSearches();
  EXPECT_EQ(created.size(), size_t(kFetches));
  EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()),
            std::set<std::string>(created.begin(), created.end()));
  EXPECT_EQ(fake.requests(FakeSlskd::Route::DeleteSearch).size(), size_t(kFetches));
}

// Three fetches at once against a daemon that runs two searches at a time, is busy (429) for some
// of the creations and download requests, and whose peers answer after 20 s (on a clock 100
// times fast): the third search waits "Queued" without losing its time, and all three queue.
TEST(FetchConcurrency, ThreeFetchesAtOnceAgainstABusyDaemonAllQueue) {
  FakeSlskd fake;
  testing::ScopedEnv url("SLSKD_URL", fake.url());
  testing::ScopedIntervals scaled{
      loopIntervals{Millis(1), Millis(20), Millis(300), Millis(1), Millis(20), Millis(150)}};
  fake.setSpeed(100);
  constexpr int kFetches = 3;
  for (int i = 0; i < kFetches; i++) {
    fake.setTimedSearch(
        fmt::format("Artist Album {}", i),
        {{Millis(20000), fmt::format("{{\"username\":\"peer{0}\",\"files\":[{{\"filename\":"
                                     "\"M\\\\Album {0}\\\\01.flac\",\"size\":{0}}}]}}",
                                     i)}});
  }
  fake.busy(FakeSlskd::Route::CreateSearch, 2);
  std::vector<std::vector<std::string>> logs(kFetches);
  std::vector<Result<albumFolder>> results(kFetches, Error::make("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; i++) {
    threads.emplace_back([&, i] {
      results[i] = fetchRelease("Artist", fmt::format("Album {}", i),
                                [&logs, i](const std::string& l) { logs[i].push_back(l); });
    });
  }
  // Busy for downloads too, once the first search is under way.
  fake.busy(FakeSlskd::Route::QueueDownload, 2);
  for (auto& t : threads) t.join();
  size_t retries = 0, queuedLines = 0;
  for (int i = 0; i < kFetches; i++) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().text();
    EXPECT_EQ(results[i]->Username, fmt::format("peer{}", i));
    EXPECT_EQ(logs[i].back(), "Download queued — waiting for completion before import");
    for (const auto& l : logs[i]) {
      retries += l.rfind("slskd is busy (429)", 0) == 0;
      queuedLines += l == "Search state: Queued";
    }
  }
  EXPECT_EQ(retries, 4u);
  EXPECT_GT(queuedLines, 0u) << "a third search waited behind two running ones";
  EXPECT_EQ(fake.requests(FakeSlskd::Route::CreateSearch).size(), size_t(kFetches + 2));
  EXPECT_EQ(fake.requests(FakeSlskd::Route::QueueDownload).size(), size_t(kFetches + 2));
}

TEST(ClientConcurrency, TransfersOfManyPeersReadAtOnce) {
  FakeSlskd fake;
  testing::ScopedEnv url("SLSKD_URL", fake.url());
  constexpr int kPeers = 6;
  for (int i = 0; i < kPeers; i++) {
    fake.setTransfers(fmt::format("peer {}", i),
                      {{fmt::format("M\\D{}\\01.flac", i), 10, "Completed, Succeeded", ""}});
  }
  std::vector<std::thread> threads;
  std::vector<std::string> dirs(kPeers);
  for (int i = 0; i < kPeers; i++) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; round++) {
        auto got = getSlskdTransfers(fmt::format("peer {}", i));
        if (got.ok() && !got->empty()) dirs[i] = got->front().Directory;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPeers; i++) EXPECT_EQ(dirs[i], fmt::format("M\\D{}", i));
}

}  // namespace
}  // namespace tw
