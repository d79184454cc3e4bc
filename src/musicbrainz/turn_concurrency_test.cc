// Threads asking MusicBrainz at once take their turns one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "musicbrainz/musicbrainz.h"
#include "testing/fake_musicbrainz.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeMusicBrainz;
using testing::ScopedIntervals;

TEST(MusicBrainzTurn, OneRequestAtATimeEachAPauseAfterTheLast) {
  ScopedIntervals pace({.musicBrainzPage = Millis(200), .musicBrainzRetry = Millis(1)});
  // The fake is slow to answer: the pause counts from the end of a request, not its start.
  FakeMusicBrainz mb([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(Millis(50));
    res.set_content("{}", "application/json");
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([] { EXPECT_TRUE(musicbrainzGet("/ws/2/artist/?query=x").ok()); });
  for (auto& t : threads) t.join();
  auto arrivals = mb.arrivals();
  ASSERT_EQ(arrivals.size(), 4u);
  std::sort(arrivals.begin(), arrivals.end());
  for (size_t i = 1; i < arrivals.size(); i++)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], Millis(250)) << i;

  // Once the pause is over, the next request goes at once.
  std::this_thread::sleep_for(Millis(250));
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(musicbrainzGet("/ws/2/artist/?query=y").ok());
  EXPECT_LT(mb.arrivals().back() - asked, Millis(150));
}

}  // namespace
}  // namespace tw
