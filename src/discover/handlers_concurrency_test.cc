// Fetch requests, status requests and listings meeting on one registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

#include "discover/discover.h"
#include "testing/discover_fixture.h"
#include "jobs/jobs.h"

namespace tw {
namespace {

using testing::FakeSlskd;

// Calls the Discover handlers straight from many threads, without a server, to check that jobs and
// search slots hold up when requests meet. The helper builds a request and hands back the filled
// response; the tests compare those answers and then look the jobs up in the shared registry. The
// fakes are slowed or held at a gate so that the requests really overlap. Ids differ between
// rounds, since a finished job's id would start a new job.
httpResponse call(const httpHandler& handler, const std::string& method, const std::string& target,
                  const std::string& body = "") {
  httpRequest req;
  req.method = method;
  req.setTarget(target);
  req.body = body;
  httpResponse res;
  handler(req, res);
  return res;
}

TEST(FetchRequestsAtOnce, StartOneJobPerId) {
  testing::discoverServices services;
  // The first jobs of a round are still at their first request when every other request arrives.
  services.slskd.slowDown(FakeSlskd::Route::CreateSearch, Millis(100));
  services.mbAnswer = [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.set_content("{}", "application/json");
  };
  constexpr int rounds = 10, requests = 32;
  for (int round = 0; round < rounds; round++) {
    std::string release = "same-release-" + std::to_string(round);
    std::string artist = "same-artist-" + std::to_string(round);
    // Holds the threads until all 32 have started, so that the requests go out together and not in
    // the order of creation.
    std::barrier start(requests);
    std::vector<httpResponse> answers(requests);
    std::vector<std::thread> threads;
    for (int i = 0; i < requests; i++) {
      threads.emplace_back([&, i] {
        // Of the 32 requests, i = 0, 4, … 28 make 8 for the artist; the other 24 ask for the
        // release.
        bool isArtist = i % 4 == 0;
        std::string body = isArtist ? R"({"id":")" + artist + R"(","name":"A"})"
                                    : R"({"id":")" + release + R"(","artist":"A","album":"B"})";
        start.arrive_and_wait();
        answers[i] = isArtist
                         ? call(handleDiscoverFetchArtist, "POST", "/discover/fetch/artist", body)
                         : call(handleDiscoverFetch, "POST", "/discover/fetch", body);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < requests; i++)
      EXPECT_EQ(answers[i].body, "{\"id\":\"" + (i % 4 == 0 ? artist : release) + "\"}\n");
    auto releaseJob = findFetchEntry(release);
    auto artistJob = findFetchEntry(artist);
    ASSERT_NE(releaseJob, nullptr);
    ASSERT_NE(artistJob, nullptr);
    // Waits up to 5 s (500 × 10 ms) for both jobs, so that no request of this round falls into the
    // next round's counts.
    for (int i = 0; i < 500 && !(releaseJob->done() && artistJob->done()); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(releaseJob->done() && artistJob->done());
    // One release search and one listing request per round.
    EXPECT_EQ(services.slskd.requests(FakeSlskd::Route::CreateSearch).size(), round + 1u);
    // The fake's {} names no albums, so the artist job asks MusicBrainz once and adds nothing to
    // the searches counted above.
    EXPECT_EQ(services.mb.requests().size(), round + 1u);
  }
}

TEST(FetchRequestsAtOnce, StatusAndListReadJobsWhileTheyRun) {
  // The searches find nothing, so each job ends (after its last line) once its search is over.
  testing::discoverServices services;
  // Two polls in progress before the end keep a job running for a while as the readers look at it.
  services.slskd.setDefaultSearch({"InProgress", "InProgress", "Completed, TimedOut"}, "[]");
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&, i] {
      while (!stop) {
        // Readers 1 and 3 ask for the list; 0 and 2 poll busy-0 and busy-2.
        auto res = i % 2 ? call(handleDiscoverFetchList, "GET", "/discover/fetch/list")
                         : call(handleDiscoverFetchStatus, "GET",
                                "/discover/fetch/status?id=busy-" + std::to_string(i));
        // Until its job is filed, a status request gets 404, which is not counted.
        if (res.status == 200) answered++;
      }
    });
  }
  for (int i = 0; i < 4; i++)
    call(handleDiscoverFetch, "POST", "/discover/fetch",
         R"({"id":"busy-)" + std::to_string(i) + R"(","artist":"Band","album":"Album"})");
  for (int i = 0; i < 4; i++) {
    auto job = findFetchEntry("busy-" + std::to_string(i));
    ASSERT_NE(job, nullptr);
    for (int n = 0; n < 500 && !job->done(); n++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(job->done());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(answered.load(), 0);
}

TEST(SearchesAtOnce, BeyondThoseWaitingForMusicBrainzAreToldAtOnce) {
  testing::ScopedIntervals fast({.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)});
  testing::Gate gate;
  testing::FakeMusicBrainz mb([&](const httplib::Request&, httplib::Response& res) {
    gate.pass();
    res.set_content(R"({"releases":[]})", "application/json");
  });
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::thread> clients;
  // One client more than the eight slots for searches.
  for (int i = 0; i < 9; i++)
    clients.emplace_back([&] {
      int status = call(handleDiscoverSearch, "GET", "/discover/search?q=x").status;
      std::lock_guard lock(mu);
      statuses.push_back(status);
    });
  // One search is with MusicBrainz, seven wait for their turn, the ninth is refused at once.
  ASSERT_TRUE(gate.waitInside(1));
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return statuses.size() == 1;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(statuses, ::testing::ElementsAre(503));
  }
  // The eight searches still hold their slots, so a newcomer is refused as well.
  httpResponse more = call(handleDiscoverSearch, "GET", "/discover/search?q=y");
  EXPECT_EQ(more.status, 503);
  EXPECT_EQ(more.body, "too many searches at once; try again shortly\n");
  gate.open();
  for (auto& t : clients) t.join();
  // The clients have been joined, so statuses is read without the lock.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 8);
  EXPECT_EQ(mb.requests().size(), 8u);
  // Once they are answered, searches are taken again.
  EXPECT_EQ(call(handleDiscoverSearch, "GET", "/discover/search?q=z").status, 200);
}

}  // namespace
}  // namespace tw
