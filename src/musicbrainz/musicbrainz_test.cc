#include "musicbrainz/musicbrainz.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeServer;
using testing::ScopedEnv;

TEST(MusicBrainz, RequestsCarryTheUserAgentWithTheContact) {
  FakeServer fake;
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
  EXPECT_EQ(recordingSearchUrl("01 - \"Intro\" \\ x"),
            "http://mb.test/ws/2/recording/?query=recording%3A%2201+-+%5C%22Intro%5C%22+%5C%5C+x%22"
            "&fmt=json");
}

}  // namespace
}  // namespace tw
