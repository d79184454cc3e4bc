#include <gtest/gtest.h>

#include <chrono>

#include "slskd/slskd.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeSlskd;
using testing::ScopedEnv;
using Route = FakeSlskd::Route;

std::string header(const testing::RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

slskdFile remote(std::string name, int64_t size) {
  slskdFile f;
  f.Filename = std::move(name);
  f.Size = size;
  return f;
}

struct ClientTest : ::testing::Test {
  FakeSlskd fake;
  ScopedEnv url{"SLSKD_URL", fake.url()};
  ScopedEnv key{"SLSKD_API_KEY"};
  std::vector<std::string> lines;
  logFunc logf = [this](const std::string& l) { lines.push_back(l); };
  testing::ScopedIntervals fast{loopIntervals{Millis(1), Millis(1), Millis(30000), Millis(1)}};
};

TEST(SlskdBaseURL, TrailingSlashesGoAndSlashesAloneAreNotConfigured) {
  struct {
    const char* value;
    const char* want;
  } cases[] = {{"http://h:5030", "http://h:5030"},
               {"http://h:5030///", "http://h:5030"},
               {"http://h/slskd/", "http://h/slskd"},
               {"/", ""},
               {"////", ""},
               {"", ""}};
  for (const auto& c : cases) {
    ScopedEnv url("SLSKD_URL", c.value);
    EXPECT_EQ(slskdBaseURL(), c.want) << c.value;
  }
}

TEST_F(ClientTest, NotConfiguredFailsEveryOperationWithoutARequest) {
  for (const char* value : {"", "///"}) {
    ScopedEnv url("SLSKD_URL", value);
    const std::string want = "SLSKD_URL is not configured";
    EXPECT_EQ(createSlskdSearch("x").error().text(), want);
    EXPECT_EQ(pollSlskdSearch("id", logf).error().text(), want);
    EXPECT_EQ(fetchSlskdResponses("id", logf).error().text(), want);
    EXPECT_EQ(queueSlskdDownload(albumFolder{"u", "d", {remote("f", 1)}, 5}).text(), want);
    EXPECT_EQ(getSlskdTransfers("u").error().text(), want);
    deleteSlskdSearch("id");
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(ClientTest, RequestsKeepThePathPrefixAndCarryTheKeyOnlyWhenSet) {
  FakeSlskd prefixed("/slskd");
  ScopedEnv url("SLSKD_URL", prefixed.url() + "//");
  auto id = createSlskdSearch("Artist Album");
  ASSERT_TRUE(id.ok()) << id.error().text();
  {
    ScopedEnv key("SLSKD_API_KEY", "k3y-of-sixteen-chars");
    prefixed.requireApiKey("k3y-of-sixteen-chars");
    ASSERT_TRUE(getSlskdTransfers("nobody").error());  // 404, but it got through
    deleteSlskdSearch(*id);
  }
  auto reqs = prefixed.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/slskd/api/v0/searches");
  EXPECT_EQ(header(reqs[0], "X-API-Key"), "<none>");
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].target, "/slskd/api/v0/transfers/downloads/nobody");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].target, "/slskd/api/v0/searches/" + *id);
  for (size_t i : {1, 2}) {
    EXPECT_EQ(header(reqs[i], "X-API-Key"), "k3y-of-sixteen-chars");
    EXPECT_EQ(header(reqs[i], "Content-Type"), "<none>");
    EXPECT_EQ(reqs[i].body, "");
  }
}

TEST_F(ClientTest, AWrongKeyIsRefused) {
  fake.requireApiKey("right-key-1234567");
  ScopedEnv key("SLSKD_API_KEY", "wrong-key-1234567");
  EXPECT_EQ(createSlskdSearch("x").error().text(), "slskd search failed (401): ");
}

TEST_F(ClientTest, SearchBodyBytesAreFixed) {
  auto id = createSlskdSearch("AC/DC <Live> & \"More\" ü");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, fake.createdSearches().at(0));
  EXPECT_EQ(
      fake.requests(Route::CreateSearch).at(0).body,
      "{\"fileLimit\":10000,\"filterResponses\":true,\"maximumPeerQueueLength\":1000,"
      "\"minimumPeerUploadSpeed\":0,\"responseLimit\":100,"
      "\"searchText\":\"AC/DC \\u003cLive\\u003e \\u0026 \\\"More\\\" ü\",\"timeout\":15000}");
}

TEST_F(ClientTest, AcceptedStatusesAndQuotedFailures) {
  albumFolder folder{"peer", "d", {remote("d\\01.flac", 10)}, 5};
  struct Case {
    Route route;
    int status;
    std::string body;
    std::string want;  // empty: success
  } cases[] = {
      {Route::CreateSearch, 201, "{\"id\":\"abc\",\"state\":\"Requested\"}", ""},
      {Route::CreateSearch, 202, "  \n\"accepted later\"\n",
       "slskd search failed (202): \"accepted later\""},
      {Route::CreateSearch, 429,
       "\"Only one concurrent operation is permitted. Wait until the previous request completes\"",
       "slskd search failed (429): \"Only one concurrent operation is permitted. Wait until the "
       "previous request completes\""},
      {Route::QueueDownload, 200, "", ""},
      {Route::QueueDownload, 201, "not even json", ""},
      {Route::QueueDownload, 202, "queued?", "slskd download request failed (202): queued?"},
      {Route::QueueDownload, 500, "\"User peer appears to be offline\"",
       "slskd download request failed (500): \"User peer appears to be offline\""},
      {Route::SearchResponses, 201, "[]", "fetching responses failed (201): []"},
      {Route::SearchResponses, 404, "", "fetching responses failed (404): "},
      {Route::GetTransfers, 201, "{\"directories\":[]}",
       "slskd transfers (201): {\"directories\":[]}"},
      {Route::GetTransfers, 404, "", "slskd transfers (404): "},
  };
  for (const auto& c : cases) {
    fake.fail(c.route, c.status, c.body);
    Error err;
    switch (c.route) {
      case Route::CreateSearch:
        err = createSlskdSearch("x").error();
        break;
      case Route::QueueDownload:
        err = queueSlskdDownload(folder);
        break;
      case Route::SearchResponses:
        err = fetchSlskdResponses("abc", logf).error();
        break;
      default:
        err = getSlskdTransfers("peer").error();
        break;
    }
    EXPECT_EQ(err.text(), c.want) << c.status << " " << c.body;
    fake.clearFailures();
  }
}

TEST_F(ClientTest, ATransportFailureComesBackUnchanged) {
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  ScopedEnv url("SLSKD_URL", dead + "/");
  auto err = createSlskdSearch("x").error().text();
  EXPECT_EQ(err, "POST " + dead + "/api/v0/searches: connection refused");
  EXPECT_EQ(getSlskdTransfers("u").error().text(),
            "GET " + dead + "/api/v0/transfers/downloads/u: connection refused");
  deleteSlskdSearch("id");  // nothing to see
}

TEST_F(ClientTest, PollingWaitsForATerminalStateThenReadsTheResponses) {
  fake.setSearch("Radiohead OK Computer", {"Queued", "InProgress", "Completed, TimedOut"},
                 testing::peerSample("slskd-search-responses.json"));
  auto id = createSlskdSearch("Radiohead OK Computer");
  ASSERT_TRUE(id.ok());
  auto responses = pollSlskdSearch(*id, logf);
  ASSERT_TRUE(responses.ok()) << responses.error().text();
  EXPECT_EQ(responses->size(), 3u);
  EXPECT_EQ(lines, (std::vector<std::string>{"Search state: Queued", "Search state: InProgress",
                                             "Search state: Completed, TimedOut",
                                             "Fetched 3 peer responses"}));
  EXPECT_EQ(fake.requests(Route::GetSearch).size(), 3u);
  EXPECT_EQ(fake.requests(Route::SearchResponses).at(0).target,
            "/api/v0/searches/" + *id + "/responses");
}

TEST_F(ClientTest, APollWithoutStateGoesOnUntilTheDeadlineWhichIsLookedAtAfterAPoll) {
  testing::ScopedIntervals waits{loopIntervals{Millis(1), Millis(10), Millis(300), Millis(1)}};
  auto id = createSlskdSearch("x");
  ASSERT_TRUE(id.ok());
  fake.fail(Route::GetSearch, 200, "{\"id\":\"x\"}");
  auto start = std::chrono::steady_clock::now();
  auto responses = pollSlskdSearch(*id, logf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(responses.ok()) << responses.error().text();
  EXPECT_TRUE(responses->empty());
  size_t polls = fake.requests(Route::GetSearch).size();
  EXPECT_GE(polls, 3u);
  EXPECT_GE(took, Millis(300));
  ASSERT_EQ(lines.size(), polls + 2);
  for (size_t i = 0; i < polls; i++) EXPECT_EQ(lines[i], "Search state: ");
  EXPECT_EQ(lines[polls], "Poll deadline reached, fetching current results");
  EXPECT_EQ(lines[polls + 1], "Fetched 0 peer responses");
}

TEST_F(ClientTest, APollAnswerThatIsNotJsonEndsTheWait) {
  fake.fail(Route::GetSearch, 502, "<html>Bad Gateway</html>");
  auto responses = pollSlskdSearch("x", logf);
  EXPECT_EQ(responses.error().text(), "invalid JSON at byte 1 ('<')");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fake.requests(Route::SearchResponses).empty());
}

TEST_F(ClientTest, ResponsesNullOrEmptyAreNoResponsesAndBadOnesAreWrapped) {
  for (const char* body : {"[]", "null", " null\n"}) {
    fake.fail(Route::SearchResponses, 200, body);
    lines.clear();
    auto r = fetchSlskdResponses("x", logf);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().text();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(lines, std::vector<std::string>{"Fetched 0 peer responses"});
  }
  fake.fail(Route::SearchResponses, 200, "[{\"username\":\"u\",\"files\":[{\"size\":\"12\"}]}]");
  lines.clear();
  EXPECT_EQ(fetchSlskdResponses("x", logf).error().text(),
            "decoding responses: [0].files[0].size: expected an integer, found a string");
  EXPECT_TRUE(lines.empty());
}

TEST_F(ClientTest, AUserNameIsOnePathSegment) {
  struct {
    std::string user, segment;
  } cases[] = {{"plain_user-1.x~", "plain_user-1.x~"},
               {"two words", "two%20words"},
               {"a/b", "a%2Fb"},
               {"what?", "what%3F"},
               {"#1", "%231"},
               {"100%", "100%25"},
               {"ü+", "%C3%BC%2B"}};
  for (const auto& c : cases) {
    albumFolder folder{c.user, "Music/A", {remote("Music\\A\\01.flac", 7)}, 5};
    ASSERT_FALSE(queueSlskdDownload(folder)) << c.user;
    auto dirs = getSlskdTransfers(c.user);
    ASSERT_TRUE(dirs.ok()) << c.user << ": " << dirs.error().text();
    ASSERT_EQ(dirs->size(), 1u);
    EXPECT_EQ(dirs->at(0).Directory, "Music\\A");
    EXPECT_EQ(dirs->at(0).Files.at(0).State, "Queued, Locally");
    EXPECT_EQ(fake.requests().back().target, "/api/v0/transfers/downloads/" + c.segment);
    EXPECT_EQ(fake.transfers(c.user).size(), 1u) << c.user;
  }
}

TEST_F(ClientTest, TheDownloadBodyHoldsFileNamesAsThePeerWroteThemAndSizes) {
  slskdFile a{"@@kxmrp\\Music\\R\\01 <A>.flac", 31876213, "flac", {{4, 44100}}, 0, 44100, 16};
  slskdFile b = remote("@@kxmrp/Music/R/02 & B.flac", -1);
  ASSERT_FALSE(queueSlskdDownload(albumFolder{"dreamcatcher42", "@@kxmrp/Music/R", {a, b}, 5}));
  auto req = fake.requests(Route::QueueDownload).at(0);
  EXPECT_EQ(req.target, "/api/v0/transfers/downloads/dreamcatcher42");
  EXPECT_EQ(header(req, "Content-Type"), "application/json");
  EXPECT_EQ(
      req.body,
      "[{\"filename\":\"@@kxmrp\\\\Music\\\\R\\\\01 \\u003cA\\u003e.flac\",\"size\":31876213},"
      "{\"filename\":\"@@kxmrp/Music/R/02 \\u0026 B.flac\",\"size\":-1}]");
}

TEST(SlskdSearchIsTerminal, AnyOfFourWordsWithExactCase) {
  for (const char* s : {"Completed", "Completed, TimedOut", "Completed, Cancelled", "TimedOut",
                        "Errored", "Cancelled", "InProgress, Errored", "xCompletedx"})
    EXPECT_TRUE(slskdSearchIsTerminal(s)) << s;
  for (const char* s : {"", "None", "Requested", "Queued", "InProgress", "completed", "COMPLETED",
                        "Timedout", "Canceled", "ResponseLimitReached"})
    EXPECT_FALSE(slskdSearchIsTerminal(s)) << s;
}

}  // namespace
}  // namespace tw
