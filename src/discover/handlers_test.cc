// The Discover endpoints through the service's own server and a real client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "discover/discover.h"
#include "testing/fake_musicbrainz.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using testing::FakeMusicBrainz;
using ::testing::IsEmpty;
using testing::LocalServer;

// The five endpoints at their paths; every other path is 404.
httpHandler discoverRoutes() {
  static const std::map<std::string, httpHandler> routes = {
      {"/discover/search", handleDiscoverSearch},
  };
  return [](const httpRequest& req, httpResponse& res) {
    auto it = routes.find(req.path);
    if (it == routes.end()) return refuse(res, 404, "404 page not found");
    it->second(req, res);
  };
}

class DiscoverEndpoints : public ::testing::Test {
 protected:
  LocalServer server_{discoverRoutes()};
  httplib::Client client_ = server_.client();
};

void expectRefusal(const httplib::Result& res, int status, const std::string& message) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status);
  EXPECT_EQ(res->body, message + "\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

void expectJson(const httplib::Result& res, const std::string& json) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, json + "\n");
}

TEST_F(DiscoverEndpoints, SearchSendsTheTextAsTypedToTheChosenSearch) {
  FakeMusicBrainz mb(FakeMusicBrainz::always(200, R"({"created":"x","count":0,"offset":0})"));
  struct Case {
    const char* target;
    const char* sent;
  } cases[] = {
      {"/discover/search?q=ok+computer", "/ws/2/release/?query=ok+computer&fmt=json&limit=20"},
      {"/discover/search?q=a%3Ab&type=", "/ws/2/release/?query=a%3Ab&fmt=json&limit=20"},
      {"/discover/search?type=artist&q=sigur+r%C3%B3s",
       "/ws/2/artist/?query=sigur+r%C3%B3s&fmt=json&limit=20"},
      // Only "artist" itself searches artists.
      {"/discover/search?q=x&type=Artist", "/ws/2/release/?query=x&fmt=json&limit=20"},
      {"/discover/search?q=x&type=label", "/ws/2/release/?query=x&fmt=json&limit=20"},
      // Quotes, backslashes, line breaks and stray bytes reach the service unchanged.
      {"/discover/search?q=%22a%5C%22b%22%0A%FF%3Cx%3E&type=artist",
       "/ws/2/artist/?query=%22a%5C%22b%22%0A%FF%3Cx%3E&fmt=json&limit=20"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    expectJson(client_.Get(c.target), "null");
    auto sent = mb.targets();
    ASSERT_EQ(sent.size(), ++n) << c.target;
    EXPECT_EQ(sent.back(), c.sent) << c.target;
  }
  // Any method is answered alike.
  expectJson(client_.Post("/discover/search?q=x", "", "text/plain"), "null");
}

TEST_F(DiscoverEndpoints, SearchWithoutTextIsRefusedAndSendsNothing) {
  FakeMusicBrainz mb(FakeMusicBrainz::always(200, "{}"));
  for (const char* target : {"/discover/search", "/discover/search?q=",
                             "/discover/search?type=artist", "/discover/search?Q=x"})
    expectRefusal(client_.Get(target), 400, "missing q");
  EXPECT_THAT(mb.targets(), IsEmpty());
}

TEST_F(DiscoverEndpoints, SearchAnswersTheRecordsOrTheError) {
  std::string body;
  int status = 200;
  FakeMusicBrainz mb([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  body = testing::peerSample("mb-artist-search.json");
  auto res = client_.Get("/discover/search?q=radiohead&type=artist");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto found = nlohmann::json::parse(res->body);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1]["disambiguation"], "Polish tribute act");

  body = R"({"releases":[]})";
  expectJson(client_.Get("/discover/search?q=x"), "[]");

  status = 503;
  body = FakeMusicBrainz::errorSample("503_rate_limited");
  expectRefusal(client_.Get("/discover/search?q=x"), 500, "MusicBrainz returned 503");

  status = 200;
  body = "{\"releases\":[{\"title\":1}]}";
  expectRefusal(client_.Get("/discover/search?q=x&type=release"), 500,
                "json: cannot unmarshal number into field releases.title of type string");
}

}  // namespace
}  // namespace tw
