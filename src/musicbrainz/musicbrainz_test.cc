/*
 * Checks the requests and search texts against local fake servers, which record what reaches them.
 * The scoped settings point the client at a fake and shorten its waits, so they must be in place
 * before the call they affect. The retry test counts requests and log lines together, since each
 * retry should leave one of both.
 */
#include "musicbrainz/musicbrainz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "testing/capture_log.h"
#include "testing/fake_musicbrainz.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeMusicBrainz;
using testing::FakeServer;
using testing::ScopedEnv;
using testing::ScopedIntervals;

TEST(MusicBrainz, RequestsCarryTheUserAgentWithTheContact) {
  FakeServer fake;
  // The route is given by its path alone; the query is checked further down in the recorded
  // target.
  fake.server().Get("/ws/2/release/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"releases\":[]}", "application/json");
  });
  fake.start();
  ScopedEnv url("MUSICBRAINZ_URL", fake.url());
  ScopedEnv contact("MUSICBRAINZ_CONTACT", "mailto:me@example.org");
  auto resp = musicbrainzGet("/ws/2/release/?query=x&fmt=json&limit=1");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/ws/2/release/?query=x&fmt=json&limit=1");
  EXPECT_EQ(reqs[0].headers.find("User-Agent")->second, "tarnwick/1.0 (mailto:me@example.org)");
}

TEST(MusicBrainz, QueriesQuoteTheirValues) {
  EXPECT_EQ(releaseSearchQuery("Tom \"T\" Waits", "Say \"Hi\" \\o/"),
            "release:\"Say \\\"Hi\\\" \\o/\" AND artist:\"Tom \\\"T\\\" Waits\"");
  ScopedEnv url("MUSICBRAINZ_URL", "http://mb.test");
  // The stem is quoted first and URL-encoded after: an inner quote becomes \" and then %5C%22, a
  // backslash is doubled to %5C%5C, and a space turns into +.
  EXPECT_EQ(recordingSearchUrl("01 - \"Intro\" \\ x"),
            "http://mb.test/ws/2/recording/?query=recording%3A%2201+-+%5C%22Intro%5C%22+%5C%5C+x%22"
            "&fmt=json");
}

TEST(MusicBrainzGet, A503IsAskedAgainThreeTimesInAll) {
  ScopedIntervals fast({.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)});
  const std::string busy = FakeMusicBrainz::errorSample("503_rate_limited");
  EXPECT_TRUE(musicbrainzRateLimited(busy));
  EXPECT_FALSE(musicbrainzRateLimited(R"({"releases":[]})"));
  struct Case {
    int busyAnswers;  // 503s before the service answers 200
    long status;
    // Two 503s still leave the third try to succeed; from three on, that try's 503 is the result
    // and no fourth request goes out.
    size_t requests;
  } cases[] = {{0, 200, 1}, {1, 200, 2}, {2, 200, 3}, {3, 503, 3}, {10, 503, 3}};
  for (const auto& c : cases) {
    // Counts afresh for each case, and is atomic because the handler runs on a server thread.
    std::atomic<int> seen{0};
    FakeMusicBrainz mb([&](const httplib::Request&, httplib::Response& res) {
      bool declined = seen++ < c.busyAnswers;
      res.status = declined ? 503 : 200;
      res.set_content(declined ? busy : "{}", "application/json");
    });
    testing::CaptureLog log;
    auto resp = musicbrainzGet("/ws/2/release/?query=x");
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.busyAnswers;
    EXPECT_EQ(mb.requests().size(), c.requests) << c.busyAnswers;
    auto lines = log.lines();
    // One line is logged for each pause and the last try has none, so even 10 busy answers give
    // two lines.
    EXPECT_EQ(lines.size(), std::min<size_t>(c.busyAnswers, 2)) << c.busyAnswers;
    if (!lines.empty()) {
      EXPECT_EQ(lines[0],
                "[musicbrainz] /ws/2/release/?query=x declined for the rate (try 1/3); asking "
                "again in 1 ms");
    }
  }
}

}  // namespace
}  // namespace tw
