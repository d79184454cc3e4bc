// The Discover endpoints through the service's own server and a real client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "discover/discover.h"
#include "testing/discover_fixture.h"
#include "jobs/jobs.h"
#include "monitor/monitor.h"
#include "testing/fake_musicbrainz.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using testing::FakeMusicBrainz;
using testing::FakeSlskd;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::LocalServer;

// The five endpoints at their paths; every other path is 404.
httpHandler discoverRoutes() {
  // Static, so it is built on the first call and outlives every handler returned here; the lambda
  // below can use it without a capture.
  static const std::map<std::string, httpHandler> routes = {
      {"/discover/search", handleDiscoverSearch},
      {"/discover/fetch", handleDiscoverFetch},
      {"/discover/fetch/artist", handleDiscoverFetchArtist},
      {"/discover/fetch/status", handleDiscoverFetchStatus},
      {"/discover/fetch/list", handleDiscoverFetchList},
      {"/discover/fetch/clear", handleDiscoverFetchClear},
      {"/discover/fetch/cancel", handleDiscoverFetchCancel},
  };
  return [](const httpRequest& req, httpResponse& res) {
    auto it = routes.find(req.path);
    if (it == routes.end()) return refuse(res, 404, "404 page not found");
    it->second(req, res);
  };
}

// Runs the routes on a real local server. The order of the members matters: the short intervals
// are in force before the server starts and are restored only after the client and the server are
// gone.
class DiscoverEndpoints : public ::testing::Test {
 protected:
  // MusicBrainz is asked at once and a 503 again at once.
  testing::ScopedIntervals fast_{{.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)}};
  LocalServer server_{discoverRoutes()};
  httplib::Client client_ = server_.client();
};

// A refusal is plain text: the message and one line feed, which callers leave out of `message`.
// The ASSERT leaves only this helper when the request itself failed; the test that called it goes
// on.
void expectRefusal(const httplib::Result& res, int status, const std::string& message) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status);
  EXPECT_EQ(res->body, message + "\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

// Compares the body byte for byte, so the order of members and the escapes in `json` count. The
// closing line feed is added here.
void expectJson(const httplib::Result& res, const std::string& json) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, json + "\n");
}

TEST_F(DiscoverEndpoints, SearchSendsTheTextAsTypedToTheChosenSearch) {
  // This answer has no list of releases or artists at all, which the endpoint passes on as null.
  // An empty list gives [] instead, as a later test shows.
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
    // One search sends exactly one request: after the first case the fake has seen 1, after the
    // second 2, and so on. That makes the last target the one this case caused.
    ASSERT_EQ(sent.size(), ++n) << c.target;
    EXPECT_EQ(sent.back(), c.sent) << c.target;
  }
  // Any method is answered alike.
  expectJson(client_.Post("/discover/search?q=x", "", "text/plain"), "null");
}

TEST_F(DiscoverEndpoints, SearchWithoutTextIsRefusedAndSendsNothing) {
  FakeMusicBrainz mb(FakeMusicBrainz::always(200, "{}"));
  // Parameter names are matched by case, so Q=x counts as no text. A type alone does not help
  // either.
  for (const char* target : {"/discover/search", "/discover/search?q=",
                             "/discover/search?type=artist", "/discover/search?Q=x"})
    expectRefusal(client_.Get(target), 400, "missing q");
  EXPECT_THAT(mb.targets(), IsEmpty());
}

TEST_F(DiscoverEndpoints, SearchAnswersTheRecordsOrTheError) {
  std::string body;
  int status = 200;
  // Reads `status` and `body` by reference, so the test changes the next answer by assigning to
  // them. Each client call waits for its response, so the assignments fall between requests.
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

  // A list that is present but empty stays a list in the answer.
  body = R"({"releases":[]})";
  expectJson(client_.Get("/discover/search?q=x"), "[]");

  // The fake keeps answering 503, so asking again does not help and the search ends in an error.
  // The handler reports any such failure as its own 500 and puts the upstream status in the text.
  status = 503;
  body = FakeMusicBrainz::errorSample("503_rate_limited");
  expectRefusal(client_.Get("/discover/search?q=x"), 500, "MusicBrainz returned 503");

  status = 200;
  // A 200 whose JSON has the wrong shape is an error too, and the message names the path of the
  // member and the value found there.
  body = "{\"releases\":[{\"title\":1}]}";
  expectRefusal(client_.Get("/discover/search?q=x&type=release"), 500,
                "releases[0].title: expected a string, found 1");
}

// The job's state once `until` holds for it (or the last one seen after 10 s).
nlohmann::json waitForJob(httplib::Client& c, const std::string& id,
                          const std::function<bool(const nlohmann::json&)>& until) {
  // Polls 1000 times at 10 ms. Running out of time is not reported: the last state comes back as
  // if `until` had held, so callers still have to check what they waited for.
  nlohmann::json job;
  for (int i = 0; i < 1000; i++) {
    auto res = c.Get("/discover/fetch/status?id=" + id);
    // An unknown job or a failed request ends the wait at once with a JSON null.
    if (!res || res->status != 200) return nullptr;
    job = nlohmann::json::parse(res->body);
    if (until(job)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return job;
}

// Looks for a whole log line, not a part of one. A job without a log array, such as the null from
// a failed wait, simply has no line.
bool hasLine(const nlohmann::json& job, const std::string& line) {
  if (!job.contains("log") || !job.at("log").is_array()) return false;
  for (const auto& l : job.at("log"))
    if (l == line) return true;
  return false;
}

// Adds the fake slskd and MusicBrainz that fetch jobs talk to. Counting the searches created at
// slskd tells how many release fetches really began, which the answers alone do not show.
struct FetchEndpoints : DiscoverEndpoints {
  testing::discoverServices services;
  size_t searches() const { return services.slskd.requests(FakeSlskd::Route::CreateSearch).size(); }
};

TEST_F(FetchEndpoints, BadRequestsAreRefusedAndStartNothing) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"GET", "/discover/fetch", "", 405, "POST only"},
      {"PUT", "/discover/fetch", R"({"id":"x","artist":"a","album":"b"})", 405, "POST only"},
      {"GET", "/discover/fetch/artist", "", 405, "POST only"},
      {"DELETE", "/discover/fetch/artist", R"({"id":"x","name":"n"})", 405, "POST only"},
  };
  for (const auto& c : cases) {
    // Built by hand because the method comes from the table; the body of a PUT or DELETE is valid,
    // so only the method can be the reason for the refusal.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = c.body;
    expectRefusal(client_.send(req), c.status, c.message);
  }

  // Broken JSON, JSON that is not an object, and a member that is missing, null, empty or of
  // another type share one message, because the reader replaces the detailed error. A second value
  // after a complete object is broken JSON as well.
  const char* releaseBodies[] = {
      "",
      "null",
      "[]",
      R"("id")",
      "{",
      R"({"id":"x","artist":"a"})",
      R"({"id":"x","artist":"a","album":""})",
      R"({"id":"","artist":"a","album":"b"})",
      R"({"id":null,"artist":"a","album":"b"})",
      R"({"id":7,"artist":"a","album":"b"})",
      R"({"id":"x","artist":["a"],"album":"b"})",
      R"({"id":"x","artist":"a","album":{"title":"b"}})",
      R"({"id":"x","artist":"a","album":"b"} {"more":1})",
      R"([{"id":"x","artist":"a","album":"b"}])",
  };
  for (const char* body : releaseBodies)
    expectRefusal(client_.Post("/discover/fetch", body, "application/json"), 400,
                  "id, artist and album are required");
  // The same rules with two members. An empty object parses, but leaves both fields empty and is
  // refused for that.
  const char* artistBodies[] = {
      "",
      "{}",
      R"({"id":"x"})",
      R"({"name":"n"})",
      R"({"id":"x","name":""})",
      R"({"id":"x","name":true})",
      R"({"id":"x","name":"n")",
      "not json",
  };
  for (const char* body : artistBodies)
    expectRefusal(client_.Post("/discover/fetch/artist", body, "application/json"), 400,
                  "id and name are required");
  // A refusal has to come before any work: no request went out to either service, and the id used
  // by most of the bodies has no job.
  EXPECT_THAT(services.slskd.requests(), IsEmpty());
  EXPECT_THAT(services.mb.requests(), IsEmpty());
  EXPECT_EQ(findFetchEntry("x"), nullptr);
}

TEST_F(FetchEndpoints, FieldsTooLongOrWithControlCharactersAreRefused) {
  // The limit counts bytes and includes its end: 1000 pass, 1001 are refused.
  const std::string longest(1000, 'a'), tooLong(1001, 'a');
  struct Case {
    const char* path;
    // Kept as JSON and dumped when sent, so a control character travels as an escape and is
    // decoded before the check sees it. The bytes C2 85 are one C1 character in UTF-8, refused by
    // the pair of bytes; the ö of Björk is C3 B6 and passes.
    ojson body;
    const char* message;  // null: accepted
  } cases[] = {
      {"/discover/fetch", {{"id", longest}, {"artist", longest}, {"album", longest}}, nullptr},
      {"/discover/fetch",
       {{"id", tooLong}, {"artist", "a"}, {"album", "b"}},
       "id is longer than 1000 bytes"},
      {"/discover/fetch",
       {{"id", "x"}, {"artist", tooLong}, {"album", "b"}},
       "artist is longer than 1000 bytes"},
      {"/discover/fetch",
       {{"id", "x"}, {"artist", "a"}, {"album", tooLong}},
       "album is longer than 1000 bytes"},
      {"/discover/fetch",
       {{"id", "x"}, {"artist", "Björk\\nforged"}, {"album", "b"}},
       nullptr},  // a backslash and an n are text
      {"/discover/fetch",
       {{"id", "x"}, {"artist", "Bj\u00f6rk\n2026/12/21"}, {"album", "b"}},
       "artist holds a control character"},
      {"/discover/fetch",
       {{"id", "x"}, {"artist", "a"}, {"album", "b\tc"}},
       "album holds a control character"},
      {"/discover/fetch",
       {{"id", std::string("x\0y", 3)}, {"artist", "a"}, {"album", "b"}},
       "id holds a control character"},
      {"/discover/fetch",
       {{"id", "x"}, {"artist", "a\x1b[31m"}, {"album", "b"}},
       "artist holds a control character"},
      {"/discover/fetch",
       {{"id", "x"}, {"artist", "a\x7f"}, {"album", "b"}},
       "artist holds a control character"},
      {"/discover/fetch",
       {{"id", "x"}, {"artist", "a\xc2\x85"}, {"album", "b"}},
       "artist holds a control character"},
      {"/discover/fetch/artist", {{"id", tooLong}, {"name", "n"}}, "id is longer than 1000 bytes"},
      {"/discover/fetch/artist",
       {{"id", "x"}, {"name", "n\r\n"}},
       "name holds a control character"},
      {"/discover/fetch/artist",
       {{"id", "x"}, {"name", tooLong}},
       "name is longer than 1000 bytes"},
  };
  // Ends at 2, for the fields of full length and the one with a backslash. Both are release
  // fetches, so each is good for one search.
  int accepted = 0;
  for (const auto& c : cases) {
    auto res = client_.Post(c.path, c.body.dump(), "application/json");
    if (!c.message) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << c.body.dump();
      accepted++;
      continue;
    }
    expectRefusal(res, 400, c.message);
  }
  // Only the accepted ones started anything.
  EXPECT_TRUE(testing::eventually([&] { return searches() == static_cast<size_t>(accepted); }));
}

TEST_F(FetchEndpoints, AReleaseJobStaysInProgressOnceItsDownloadIsQueued) {
  services.offer("Radiohead", "OK Computer", "peer");
  // The member `extra` is not among those the reader asks for, so it is ignored whatever its type.
  const std::string body = R"({"id":"rel-queued","artist":"Radiohead","album":"OK Computer",)"
                           R"("extra":[1,2]})";
  expectJson(client_.Post("/discover/fetch", body, "application/json"), R"({"id":"rel-queued"})");
  // The job exists as soon as the answer is out.
  ASSERT_NE(findFetchEntry("rel-queued"), nullptr);
  // The task runs in the background, so the test waits for the line that marks the end of its
  // search before it looks at the state.
  auto job = waitForJob(client_, "rel-queued", [](const nlohmann::json& j) {
    return hasLine(j, "Download queued — waiting for completion before import");
  });
  EXPECT_EQ(job["artist"], "Radiohead");
  EXPECT_EQ(job["album"], "OK Computer");
  EXPECT_EQ(job["log"][0], "Starting fetch for: Radiohead OK Computer");
  // Queued is not finished: the job stays open until the import, and until then it shows success
  // as false without an error.
  EXPECT_EQ(job["done"], false);
  EXPECT_EQ(job["success"], false);
  EXPECT_FALSE(job.contains("error"));

  // While it runs, the same request answers the same id and starts nothing.
  expectJson(client_.Post("/discover/fetch", body, "application/json"), R"({"id":"rel-queued"})");
  // Held so that the entry can be compared by address later, when another job may have taken its
  // id.
  auto running = findFetchEntry("rel-queued");
  EXPECT_EQ(searches(), 1u);

  // Once it has finished, the same request starts a new job under the id.
  running->finish({});
  // The answer is the same as before; only the entry in the registry shows that this request
  // started a new job.
  expectJson(client_.Post("/discover/fetch", body, "application/json"), R"({"id":"rel-queued"})");
  EXPECT_NE(findFetchEntry("rel-queued"), running);
  waitForJob(client_, "rel-queued", [](const nlohmann::json& j) {
    return hasLine(j, "Download queued — waiting for completion before import");
  });
  // One search for the first job and one for its successor; the repeated request in between added
  // none.
  EXPECT_EQ(searches(), 2u);
}

TEST_F(FetchEndpoints, AFailedReleaseFetchEndsItsJob) {
  auto res =
      client_.Post("/discover/fetch", R"({"id":"rel-<fail>&","artist":"Nobody","album":"Nothing"})",
                   "application/json");
  expectJson(res, R"({"id":"rel-\u003cfail\u003e\u0026"})");
  auto job = waitForJob(client_, "rel-%3Cfail%3E%26",
                        [](const nlohmann::json& j) { return j["done"] == true; });
  EXPECT_EQ(job["success"], false);
  // Nothing was offered for this album, so the search ends without a candidate and its error
  // becomes the job's.
  EXPECT_EQ(job["error"], "no audio files found for \"Nothing\" by Nobody");
  EXPECT_EQ(job["log"].back(), "Found 0 candidate album folders");
}

TEST_F(FetchEndpoints, AnArtistJobEndsWhenEveryAlbumWasTried) {
  // Two albums are listed but only the second is offered, so one fetch fails and one is queued.
  services.mbAnswer = FakeMusicBrainz::always(
      200, R"({"release-group-count":2,"release-groups":[)"
           R"({"id":"rg-api-1","title":"Kid A","primary-type":"Album"},)"
           R"({"id":"rg-api-2","title":"Amnesiac","primary-type":"Album"}]})");
  services.offer("Radiohead", "Amnesiac", "peer");
  expectJson(client_.Post("/discover/fetch/artist", R"({"id":"art-api","name":"Radiohead"})",
                          "application/json"),
             R"({"id":"art-api"})");
  auto job =
      waitForJob(client_, "art-api", [](const nlohmann::json& j) { return j["done"] == true; });
  // An artist job succeeds although an album failed; the shortfall shows in its last log line and,
  // in the list, as a warning.
  EXPECT_EQ(job["success"], true);
  EXPECT_EQ(job["album"], "");
  EXPECT_EQ(job["log"].back(), "Done — 1/2 queued, 1 failed");
  // Albums and EPs are asked for together, the | between them encoded as %7C, in pages of 100
  // starting at offset 0.
  EXPECT_EQ(services.mb.targets().at(0),
            "/ws/2/release-group?artist=art-api&type=album%7Cep&fmt=json&limit=100&offset=0");

  // The list shows the artist's job and the queued album's own, finished or not.
  auto res = client_.Get("/discover/fetch/list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto list = ojson::parse(res->body);
  ASSERT_TRUE(list.is_array());
  // Keyed by id, because jobs of other tests may be in the same list and its order is not the
  // point here.
  std::map<std::string, ojson> byId;
  for (const auto& item : list) byId[item["id"]] = item;
  // An entry without an album has the artist alone as its title; the queued one below joins artist
  // and album. Warnings appear only where there are some.
  EXPECT_EQ(byId["art-api"].dump(),
            R"({"id":"art-api","title":"Radiohead","done":true,"success":true,)"
            R"("warnings":["1/2 queued, 1 failed"]})");
  EXPECT_EQ(byId["rg-api-2"].dump(),
            R"({"id":"rg-api-2","title":"Radiohead — Amnesiac","done":false,"success":false})");
  // The album that found nothing left no job of its own, only its count in the artist's warning.
  EXPECT_EQ(byId.count("rg-api-1"), 0u);
}

TEST_F(FetchEndpoints, StatusNeedsTheIdOfARegisteredJob) {
  expectRefusal(client_.Get("/discover/fetch/status"), 400, "missing id");
  expectRefusal(client_.Get("/discover/fetch/status?id="), 400, "missing id");
  // The decoded id is only a key to look up, so path steps or markup in it lead to a plain 404,
  // and the text is not repeated in the answer.
  expectRefusal(client_.Get("/discover/fetch/status?id=..%2F..%2Fetc"), 404, "not found");
  expectRefusal(client_.Get("/discover/fetch/status?id=%3Cscript%3E"), 404, "not found");

  // Filed directly, without a task behind it, so that its log and its end are exactly what the
  // test writes.
  auto job = newFetchEntry("status-<b>", "A & B", "");
  job->appendLog("line <1>");
  job->finish(Error::make("it failed"));
  // The times cannot be known beforehand, so they are taken from the job, and only after finish,
  // when the end is set as well.
  const ojson times = toJson(job->snapshot());
  // Any method is answered alike.
  expectJson(client_.Post("/discover/fetch/status?id=status-%3Cb%3E", "", "text/plain"),
             R"({"id":"status-\u003cb\u003e","artist":"A \u0026 B","album":"","log":)"
             R"(["line \u003c1\u003e"],"done":true,"success":false,"error":"it failed",)"
             R"("warnings":[],"started":")" +
                 times["started"].get<std::string>() + R"(","ended":")" +
                 times["ended"].get<std::string>() + R"("})");
}

// The list's answer is rendered again only when what it shows changes: a job filed or finished.
// A log line changes nothing it shows, and the answer is the same bytes, shared.
TEST_F(FetchEndpoints, TheListIsRenderedAgainOnlyWhenWhatItShowsChanges) {
  // Filed by hand, so nothing but the test's own calls changes this job between two renderings.
  auto first = newFetchEntry("list-1", "Artist", "One");
  auto kept = fetchListAnswer();
  // Compares pointers, not text: equal means that the kept rendering was handed out again.
  EXPECT_EQ(fetchListAnswer(), kept);
  first->appendLog("a line the list does not show");
  EXPECT_EQ(fetchListAnswer(), kept);
  // The kept text already ends in a line feed and expectJson adds one, so the last character is
  // cut off here.
  expectJson(client_.Get("/discover/fetch/list"), kept->substr(0, kept->size() - 1));

  // Answered on a serving thread only while the kept list is current: never rendered there.
  httpRequest req;
  httpResponse early;
  EXPECT_TRUE(answerKeptFetchList(req, early));
  // The response holds the same buffer as the kept answer, not a copy of it.
  EXPECT_EQ(early.sharedBody, kept);
  // Finishing changes what the list shows, which makes the kept answer stale from here on.
  first->finish(Error::make("it failed"));
  httpResponse stale;
  // Refuses instead of rendering; the handler leaves the response untouched when it returns false.
  EXPECT_FALSE(answerKeptFetchList(req, stale));
  auto finished = fetchListAnswer();
  EXPECT_NE(finished, kept);
  EXPECT_THAT(*finished, HasSubstr(R"({"id":"list-1","title":"Artist — One","done":true,)"
                                   R"("success":false})"));
  // The list tells only that a job failed. The error text belongs to the job's status.
  EXPECT_THAT(*finished, Not(HasSubstr("it failed")));

  (void)newFetchEntry("list-2", "Artist", "");
  auto filed = fetchListAnswer();
  EXPECT_NE(filed, finished);
  // A search from position 0 that must match there is a test for the prefix: the job filed last
  // comes first in the list.
  EXPECT_EQ(filed->rfind(R"([{"id":"list-2","title":"Artist","done":false,"success":false},)", 0),
            0u)
      << *filed;
}

TEST_F(FetchEndpoints, ClearAndCancelRefuseBadRequests) {
  // Clear reads no body, so only the method can be wrong there. Cancel checks in turn the method,
  // the body, the characters of the id and whether the job exists, and the rows follow that order.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"GET", "/discover/fetch/clear", "", 405, "POST only"},
      {"DELETE", "/discover/fetch/clear", "", 405, "POST only"},
      {"GET", "/discover/fetch/cancel", R"({"id":"x"})", 405, "POST only"},
      {"POST", "/discover/fetch/cancel", "", 400, "id is required"},
      {"POST", "/discover/fetch/cancel", "[]", 400, "id is required"},
      {"POST", "/discover/fetch/cancel", "{}", 400, "id is required"},
      {"POST", "/discover/fetch/cancel", R"({"id":""})", 400, "id is required"},
      {"POST", "/discover/fetch/cancel", R"({"id":7})", 400, "id is required"},
      {"POST", "/discover/fetch/cancel", R"({"id":"x")", 400, "id is required"},
      {"POST", "/discover/fetch/cancel", R"({"id":"a\u0007"})", 400, "id holds a control character"},
      {"POST", "/discover/fetch/cancel", R"({"id":"nobody-knows"})", 404, "not found"},
  };
  // Sent through a hand-built request, since the methods differ from row to row.
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = c.body;
    expectRefusal(client_.send(req), c.status, c.message);
  }
  // Not even the unknown id, the one row that gets as far as looking for a job, causes a request
  // to slskd.
  EXPECT_THAT(services.slskd.requests(), IsEmpty());
}

TEST_F(FetchEndpoints, ClearForgetsFinishedJobsOnly) {
  // The three jobs cover the states that matter: running, ended well and ended with an error. The
  // last two both count as finished.
  auto running = newFetchEntry("clear-running", "A", "B");
  newFetchEntry("clear-done", "A", "C")->finish({});
  newFetchEntry("clear-failed", "A", "D")->finish(Error::make("no"));
  // Other tests' jobs share the registry: only these three are looked at.
  auto cleared = client_.Post("/discover/fetch/clear", "", "text/plain");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  // A lower bound, since finished jobs left by other tests are cleared and counted as well.
  EXPECT_GE(ojson::parse(cleared->body)["cleared"].get<int>(), 2);
  auto res = client_.Get("/discover/fetch/list");
  ASSERT_TRUE(res);
  std::set<std::string> listed;
  for (const auto& item : ojson::parse(res->body)) listed.insert(item["id"].get<std::string>());
  EXPECT_EQ(listed.count("clear-running"), 1u);
  EXPECT_EQ(listed.count("clear-done"), 0u);
  EXPECT_EQ(listed.count("clear-failed"), 0u);
  // Clearing removes the job itself and not just its line in the list.
  expectRefusal(client_.Get("/discover/fetch/status?id=clear-done"), 404, "not found");
  EXPECT_EQ(findFetchEntry("clear-running"), running);
  // Ended by hand, as no task will do it; otherwise it would stay in the shared registry as
  // running, and a later clear would pass it by.
  running->finish({});
}

TEST_F(FetchEndpoints, CancelStopsASearchInItsNextPoll) {
  // The search never ends by itself while the test runs.
  testing::ScopedIntervals slow{{.musicBrainzPage = Millis(1),
                                 .searchPoll = Millis(5),
                                 .searchDeadline = Millis(60000),
                                 .monitorPass = Millis(60000),
                                 .musicBrainzRetry = Millis(1)}};
  // Stays in progress at each poll. With a deadline of 60 s, far beyond the 10 s that waitForJob
  // allows, a job that ends in time was ended by the cancel.
  services.slskd.setSearch("Slow Band Long Album", {"InProgress"}, "[]");
  expectJson(client_.Post("/discover/fetch", R"({"id":"cancel-s","artist":"Slow Band",)"
                                             R"("album":"Long Album"})",
                          "application/json"),
             R"({"id":"cancel-s"})");
  // Cancelling only after polling has begun makes sure that the flag meets a search in progress
  // and not a job that has yet to start.
  waitForJob(client_, "cancel-s",
             [](const nlohmann::json& j) { return hasLine(j, "Polling for results…"); });
  expectJson(client_.Post("/discover/fetch/cancel", R"({"id":"cancel-s"})", "application/json"),
             R"({"id":"cancel-s"})");
  // The cancel request only sets the flag here, as there is no pending download; the job's own
  // task then writes the last line and ends it, so the end has to be waited for.
  auto job =
      waitForJob(client_, "cancel-s", [](const nlohmann::json& j) { return j["done"] == true; });
  EXPECT_EQ(job["success"], false);
  EXPECT_EQ(job["error"], "cancelled");
  EXPECT_EQ(job["log"].back(), "Cancelled");
  // The search is stopped at slskd too, once, and nothing was queued for download.
  EXPECT_EQ(services.slskd.requests(FakeSlskd::Route::StopSearch).size(), 1u);
  EXPECT_EQ(services.slskd.requests(FakeSlskd::Route::QueueDownload).size(), 0u);
  // A finished job is left as it is.
  expectJson(client_.Post("/discover/fetch/cancel", R"({"id":"cancel-s"})", "application/json"),
             R"({"id":"cancel-s"})");
  // The whole state is compared, the end time and the log included: a second cancel must not add
  // another line.
  EXPECT_EQ(waitForJob(client_, "cancel-s", [](const nlohmann::json&) { return true; }), job);
}

TEST_F(FetchEndpoints, CancelEndsADiscographyBeforeItsNextAlbum) {
  // Replaces the fixture's intervals until the test ends. The long deadline keeps the first
  // album's search from ending by itself and letting the job move on.
  testing::ScopedIntervals slow{{.musicBrainzPage = Millis(1),
                                 .searchPoll = Millis(5),
                                 .searchDeadline = Millis(60000),
                                 .monitorPass = Millis(60000),
                                 .musicBrainzRetry = Millis(1)}};
  services.mbAnswer = FakeMusicBrainz::always(
      200, R"({"release-group-count":2,"release-groups":[)"
           R"({"id":"rg-c-1","title":"First","primary-type":"Album"},)"
           R"({"id":"rg-c-2","title":"Second","primary-type":"Album"}]})");
  // Only the first album has a search set up; the second must not be reached.
  services.slskd.setSearch("Slow Band First", {"InProgress"}, "[]");
  expectJson(client_.Post("/discover/fetch/artist", R"({"id":"art-c","name":"Slow Band"})",
                          "application/json"),
             R"({"id":"art-c"})");
  // By now the job is inside the first album's search, with the second still ahead of it.
  waitForJob(client_, "art-c",
             [](const nlohmann::json& j) { return hasLine(j, "Polling for results…"); });
  expectJson(client_.Post("/discover/fetch/cancel", R"({"id":"art-c"})", "application/json"),
             R"({"id":"art-c"})");
  auto job =
      waitForJob(client_, "art-c", [](const nlohmann::json& j) { return j["done"] == true; });
  EXPECT_EQ(job["error"], "cancelled");
  // One search, for the first album. Had the loop gone on, there would be a second.
  EXPECT_EQ(searches(), 1u);
}

TEST_F(FetchEndpoints, CancelOfAPendingDownloadCancelsItsTransfersAtTheDaemon) {
  // The peer's name has a space in it, so that its encoding in the transfer paths is checked
  // below.
  services.offer("Radiohead", "Kid A", "peer one");
  expectJson(client_.Post("/discover/fetch", R"({"id":"cancel-d","artist":"Radiohead",)"
                                             R"("album":"Kid A"})",
                          "application/json"),
             R"({"id":"cancel-d"})");
  waitForJob(client_, "cancel-d", [](const nlohmann::json& j) {
    return hasLine(j, "Download queued — waiting for completion before import");
  });
  // The log line does not prove that the download is registered yet, and a cancel before that
  // would take the other path. So the registry itself is polled, for up to 5 s.
  for (int i = 0; i < 500 && !snapshotPendingDownloads().count("cancel-d"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(snapshotPendingDownloads().count("cancel-d"), 1u);
  // The offered album has three files, each a transfer of its own at the daemon.
  ASSERT_EQ(services.slskd.transfers("peer one").size(), 3u);

  expectJson(client_.Post("/discover/fetch/cancel", R"({"id":"cancel-d"})", "application/json"),
             R"({"id":"cancel-d"})");
  // No waiting is needed: for a registered download the cancel request itself ends the job before
  // it answers, so the first state read must already be done.
  auto job = waitForJob(client_, "cancel-d", [](const nlohmann::json&) { return true; });
  EXPECT_EQ(job["done"], true);
  EXPECT_EQ(job["error"], "cancelled");
  // The monitor's registry has to forget the download as well, or it would go on following a job
  // that has ended.
  EXPECT_EQ(snapshotPendingDownloads().count("cancel-d"), 0u);
  EXPECT_THAT(services.slskd.transfers("peer one"), IsEmpty());
  auto deletes = services.slskd.requests(FakeSlskd::Route::CancelDownload);
  // One request for each file, not one for the folder.
  ASSERT_EQ(deletes.size(), 3u);
  for (const auto& d : deletes) {
    // In a path a space has to be %20; the + used in the search queries would stand for itself
    // here.
    EXPECT_TRUE(d.target.starts_with("/api/v0/transfers/downloads/peer%20one/")) << d.target;
    // Asks the daemon to drop the transfer from its list as well, which is why the list above is
    // empty.
    EXPECT_EQ(d.query, "remove=true");
  }
}

}  // namespace
}  // namespace tw
