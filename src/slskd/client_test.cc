/*
 * Drives the slskd client functions against a fake daemon running in the test, and checks the
 * requests it recorded as closely as the results and log lines. The ClientTest fixture points
 * SLSKD_URL at the fake and shortens the waits; a test then scripts answers or failures on the
 * fake, calls the client and compares exact texts, paths and bodies. Tests that need another
 * address, key or set of waits shadow the fixture's with a scoped one of their own. Decoding of
 * the enqueue answer and the terminal-state check are tested as plain functions, without a daemon.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Sets just the two fields that go into a download request; the others keep their defaults.
slskdFile remote(std::string name, int64_t size) {
  slskdFile f;
  f.Filename = std::move(name);
  f.Size = size;
  return f;
}

// Members are built in the order written, so fake must stay above url, whose initializer asks it
// for its address. They are destroyed in reverse, so the fake outlives the settings that point at
// it.
struct ClientTest : ::testing::Test {
  FakeSlskd fake;
  ScopedEnv url{"SLSKD_URL", fake.url()};
  // With no value given here, requests go out without an X-API-Key header unless a test sets a key
  // itself.
  ScopedEnv key{"SLSKD_API_KEY"};
  std::vector<std::string> lines;
  // Captures this and appends to lines, so a test that makes several calls has to clear lines
  // between them if it compares the whole log.
  logFunc logf = [this](const std::string& l) { lines.push_back(l); };
  // The third value is the poll deadline, the fifth the first pause after a 429, and the sixth how
  // long a stopped search is awaited. The deadline is long here so that a slow machine does not
  // reach it in tests about something else.
  testing::ScopedIntervals fast{
      loopIntervals{Millis(1), Millis(1), Millis(30000), Millis(1), Millis(1), Millis(300)}};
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

// The inner url shadows the fixture's, but the fake keeps running, so a request sent to it by
// mistake would still be recorded. "///" has to behave like an empty value, since nothing is left
// of it once the slashes go.
TEST_F(ClientTest, NotConfiguredFailsEveryOperationWithoutARequest) {
  for (const char* value : {"", "///"}) {
    ScopedEnv url("SLSKD_URL", value);
    const std::string want = "SLSKD_URL is not configured";
    EXPECT_EQ(createSlskdSearch("x").error().text(), want);
    EXPECT_EQ(pollSlskdSearch("id", logf).error().text(), want);
    EXPECT_EQ(fetchSlskdResponses("id", logf).error().text(), want);
    EXPECT_EQ(queueSlskdDownload(albumFolder{"u", "d", {remote("f", 1)}, 5}).text(), want);
    EXPECT_EQ(getSlskdTransfers("u").error().text(), want);
    // Returns nothing to compare; that it did nothing shows in the empty request list below.
    deleteSlskdSearch("id");
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(ClientTest, RequestsKeepThePathPrefixAndCarryTheKeyOnlyWhenSet) {
  FakeSlskd prefixed("/slskd");
  // Two extra slashes on top of the /slskd prefix: the targets below must hold the prefix and no
  // doubled slash.
  ScopedEnv url("SLSKD_URL", prefixed.url() + "//");
  auto id = createSlskdSearch("Artist Album");
  ASSERT_TRUE(id.ok()) << id.error().text();
  {
    // The key lives just in this block, and the search above was created before it, so one test
    // sees requests both without and with a key. The client therefore has to read the variable at
    // the time of the call.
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
  // Requests 1 and 2 are the GET and the DELETE. Neither has a body, so neither may declare a
  // Content-Type, unlike the POST at index 0.
  for (size_t i : {1, 2}) {
    EXPECT_EQ(header(reqs[i], "X-API-Key"), "k3y-of-sixteen-chars");
    EXPECT_EQ(header(reqs[i], "Content-Type"), "<none>");
    EXPECT_EQ(reqs[i].body, "");
  }
}

// For a refused key the error names the setting to check instead of quoting the daemon's answer.
TEST_F(ClientTest, AWrongKeyIsRefused) {
  fake.requireApiKey("right-key-1234567");
  ScopedEnv key("SLSKD_API_KEY", "wrong-key-1234567");
  EXPECT_EQ(createSlskdSearch("x").error().text(),
            "slskd refused the API key (401): check SLSKD_API_KEY");
}

TEST_F(ClientTest, SearchBodyBytesAreFixed) {
  auto id = createSlskdSearch("AC/DC <Live> & \"More\" ü");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, fake.createdSearches().at(0));
  EXPECT_EQ(
      fake.requests(Route::CreateSearch).at(0).body,
      "{\"fileLimit\":10000,\"filterResponses\":true,\"maximumPeerQueueLength\":1000,"
      "\"minimumPeerUploadSpeed\":0,\"responseLimit\":100,"
      "\"searchText\":\"AC/DC \\u003cLive\\u003e \\u0026 \\\"More\\\" ü\",\"searchTimeout\":15000,"
      "\"timeout\":15000}");
}

// Each operation has its own accepted statuses: 201 is success for creating a search but a failure
// for reading responses or transfers, and 202 fails where it is tried. Failure texts quote the
// body with outer white space trimmed, so an empty body leaves the text ending in ": ".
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
      // A key without the role for a route is the key's fault too.
      {Route::QueueDownload, 403, "", "slskd refused the API key (403): check SLSKD_API_KEY"},
  };
  for (const auto& c : cases) {
    fake.fail(c.route, c.status, c.body);
    // A fresh Error for each case; success leaves its text empty, which is what an empty want
    // compares with.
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
    // Removes the scripted failure, so that it cannot answer a later case on the same route.
    fake.clearFailures();
  }
}

// A busy daemon (429) is asked again after a pause that doubles, six times in all; one line per
// repeat, then the failure as for any other status.
TEST_F(ClientTest, ABusyDaemonIsAskedAgainWithGrowingPauses) {
  // The first pause is 10 ms, so five repeats wait 10 + 20 + 40 + 80 + 160 = 310 ms in all.
  testing::ScopedIntervals waits{
      loopIntervals{Millis(1), Millis(1), Millis(30000), Millis(1), Millis(10), Millis(1)}};
  const std::string busy =
      "\"Only one concurrent operation is permitted. Wait until the previous request completes\"";
  albumFolder folder{"peer", "d", {remote("d\\01.flac", 10)}, 5};
  struct Case {
    Route route;
    // How many requests in a row get a 429. With 5 the sixth and last try succeeds, with 6 that
    // one is refused too, and -1 means busy until the failures are cleared.
    int busyTimes;
    std::string want;  // empty: success
  } cases[] = {
      {Route::CreateSearch, 2, ""},
      {Route::QueueDownload, 5, ""},
      {Route::CreateSearch, 6, "slskd search failed (429): " + busy},
      {Route::QueueDownload, -1, "slskd download request failed (429): " + busy},
  };
  for (const auto& c : cases) {
    fake.busy(c.route, c.busyTimes);
    lines.clear();
    // The fake keeps its record across cases, so tries are counted as the difference from here.
    size_t before = fake.requests(c.route).size();
    auto start = std::chrono::steady_clock::now();
    // With a logger, queueSlskdDownload returns a result whose error is read; the form without
    // one, used in other tests, returns the error itself.
    Error err = c.route == Route::CreateSearch ? createSlskdSearch("x", logf).error()
                                               : queueSlskdDownload(folder, logf).error();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.text(), c.want) << c.busyTimes;
    // A busy count from 0 to 5 needs one more try than that: 2 refusals make 3 tries. From 6 on,
    // or with -1, the limit of 6 tries holds.
    size_t tries = c.busyTimes < 0 || c.busyTimes >= 6 ? 6 : c.busyTimes + 1;
    EXPECT_EQ(fake.requests(c.route).size() - before, tries) << c.busyTimes;
    // One line per repeat, none for the first try: 3 tries log 2 lines. An assertion that stops
    // the test, because the loop below indexes by these lines.
    ASSERT_EQ(lines.size(), tries - 1) << c.busyTimes;
    Millis pause(10), total(0);
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_EQ(lines[i], fmt::format("slskd is busy (429): trying again in {} ms (try {} of 6)",
                                      pause.count(), i + 2));
      total += pause;
      pause *= 2;
    }
    // Just a lower bound, as sleeps may last longer than asked on a loaded machine.
    EXPECT_GE(took, total);
    fake.clearFailures();
  }
}

TEST_F(ClientTest, ATransportFailureNamesTheDaemonsAddress) {
  // A port nobody listens on, so the connection is refused at once instead of running into a
  // timeout.
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  ScopedEnv url("SLSKD_URL", dead + "/");
  // Built from the address without the slash that the setting carries: the message shows the
  // address as the client uses it. The transport's own text, with method and full URL, follows it.
  const std::string unreachable = "cannot reach slskd at " + dead + ": ";
  auto err = createSlskdSearch("x").error().text();
  EXPECT_EQ(err, unreachable + "POST " + dead + "/api/v0/searches: connection refused");
  EXPECT_EQ(getSlskdTransfers("u").error().text(),
            unreachable + "GET " + dead + "/api/v0/transfers/downloads/u: connection refused");
  deleteSlskdSearch("id");  // nothing to see
}

// Three scripted states give three GETs and three state lines. "Completed, TimedOut" ends the wait
// although it names a timeout, since the daemon has finished with the search by then.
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

// An answer without a state counts as an empty, non-terminal state and not as an error. The wait
// therefore runs its full course: 300 ms to the deadline, then 100 ms after the stop, hence the
// 400 ms checked below.
TEST_F(ClientTest, APollWithoutStateGoesOnUntilTheDeadlineThenTheSearchIsStoppedAndAwaited) {
  testing::ScopedIntervals waits{
      loopIntervals{Millis(1), Millis(10), Millis(300), Millis(1), Millis(1), Millis(100)}};
  auto id = createSlskdSearch("x");
  ASSERT_TRUE(id.ok());
  fake.fail(Route::GetSearch, 200, "{\"id\":\"x\"}");
  auto start = std::chrono::steady_clock::now();
  auto responses = pollSlskdSearch(*id, logf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(responses.ok()) << responses.error().text();
  EXPECT_TRUE(responses->empty());
  EXPECT_GE(took, Millis(400));

  // Polls up to the deadline, the stop, polls for the stop's bound, then the responses as they are.
  auto reqs = fake.requests();
  // The stop is the one PUT among the requests, so it splits the polls into those before the
  // deadline and those after it.
  auto stop = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.method == "PUT"; });
  ASSERT_NE(stop, reqs.end());
  EXPECT_EQ(stop->target, "/api/v0/searches/" + *id);
  EXPECT_EQ(header(*stop, "Content-Type"), "<none>");
  EXPECT_EQ(stop->body, "");
  size_t before = std::count_if(reqs.begin(), stop, [](auto& r) { return r.method == "GET"; });
  // Counted by route, because the read of the responses is also a GET and must not pass for a
  // poll.
  size_t after = fake.requests(Route::GetSearch).size() - before;
  EXPECT_GE(before, 3u);
  EXPECT_GE(after, 2u);
  // The four lines besides the polls are the deadline, the stop, the notice that the bound ran
  // out, and the count of responses. With 3 polls before and 2 after, that makes 9 lines: the
  // deadline is at index 3, the stop at 4, the last polls at 5 and 6.
  ASSERT_EQ(lines.size(), before + after + 4);
  for (size_t i = 0; i < before; i++) EXPECT_EQ(lines[i], "Search state: ");
  EXPECT_EQ(lines[before], "Poll deadline reached, fetching current results");
  EXPECT_EQ(lines[before + 1], "Search stopped at the deadline; waiting for it to complete");
  for (size_t i = before + 2; i < before + 2 + after; i++) EXPECT_EQ(lines[i], "Search state: ");
  EXPECT_EQ(lines[lines.size() - 2],
            "Search still not completed 100 ms after the stop; reading its responses as they "
            "stand");
  EXPECT_EQ(lines.back(), "Fetched 0 peer responses");
}

// The daemon keeps a search's responses only once it has completed: one still running at the
// deadline is stopped, and its responses so far read once the stop has gone through.
TEST_F(ClientTest, AScriptedSearchStillRunningAtTheDeadlineIsStoppedAndItsResponsesKept) {
  // The bound after the stop is a full second here, so the cancelled state is seen well before it
  // runs out.
  testing::ScopedIntervals waits{
      loopIntervals{Millis(1), Millis(10), Millis(100), Millis(1), Millis(1), Millis(1000)}};
  fake.setSearch("Radiohead OK Computer", {"InProgress"},
                 testing::peerSample("slskd-search-responses.json"));
  auto id = createSlskdSearch("Radiohead OK Computer");
  ASSERT_TRUE(id.ok());
  auto responses = pollSlskdSearch(*id, logf);
  ASSERT_TRUE(responses.ok()) << responses.error().text();
  EXPECT_EQ(responses->size(), 3u);
  // At least one poll line plus the four compared below; it also keeps lines.end() - 4 inside the
  // vector. How many polls come before the deadline depends on timing, so just the tail is
  // compared.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 4, lines.end()),
      (std::vector<std::string>{"Poll deadline reached, fetching current results",
                                "Search stopped at the deadline; waiting for it to complete",
                                "Search state: Completed, Cancelled", "Fetched 3 peer responses"}));
  EXPECT_EQ(fake.requests(Route::StopSearch).size(), 1u);
}

// The answer is decoded as JSON and the error comes from that step, with bytes counted from 1. The
// poll ends there: no state is logged and the responses are not asked for.
TEST_F(ClientTest, APollAnswerThatIsNotJsonEndsTheWait) {
  fake.fail(Route::GetSearch, 502, "<html>Bad Gateway</html>");
  auto responses = pollSlskdSearch("x", logf);
  EXPECT_EQ(responses.error().text(), "invalid JSON at byte 1 ('<')");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fake.requests(Route::SearchResponses).empty());
}

// A JSON null is read as an empty list, also with white space around it. The "Fetched" line comes
// after decoding, so a bad body logs nothing, and its error gives the path to the faulty value.
TEST_F(ClientTest, ResponsesNullOrEmptyAreNoResponsesAndBadOnesAreWrapped) {
  for (const char* body : {"[]", "null", " null\n"}) {
    fake.fail(Route::SearchResponses, 200, body);
    lines.clear();
    auto r = fetchSlskdResponses("x", logf);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().text();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(lines, std::vector<std::string>{"Fetched 0 peer responses"});
  }
  // A size given as a string is an error even though it holds digits; it is not converted.
  fake.fail(Route::SearchResponses, 200, "[{\"username\":\"u\",\"files\":[{\"size\":\"12\"}]}]");
  lines.clear();
  EXPECT_EQ(fetchSlskdResponses("x", logf).error().text(),
            "decoding responses: [0].files[0].size: expected an integer, found a string");
  EXPECT_TRUE(lines.empty());
}

// Letters, digits and - _ . ~ stay as they are; other bytes become %XX, so ü turns into its two
// UTF-8 bytes C3 BC. A slash left unescaped would split the name into two segments and reach
// another route.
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
    // An Error is true when something failed, so false here means the download was accepted.
    ASSERT_FALSE(queueSlskdDownload(folder)) << c.user;
    auto dirs = getSlskdTransfers(c.user);
    ASSERT_TRUE(dirs.ok()) << c.user << ": " << dirs.error().text();
    ASSERT_EQ(dirs->size(), 1u);
    EXPECT_EQ(dirs->at(0).Directory, "Music\\A");
    EXPECT_EQ(dirs->at(0).Files.at(0).State, "Queued, Locally");
    EXPECT_EQ(fake.requests().back().target, "/api/v0/transfers/downloads/" + c.segment);
    // Looked up by the plain name: the fake decoded the segment back to the user that was meant.
    EXPECT_EQ(fake.transfers(c.user).size(), 1u) << c.user;
  }
}

// The folder path has forward slashes, but each file name goes out with the separators it came
// with, because the peer knows the file by that exact name. Size -1 is passed on unchanged, and
// the remaining attributes are not sent.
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

// What follows the last semicolon is sent. "role=ReadOnly;" leaves nothing there, so the header is
// left out altogether and not sent empty.
TEST_F(ClientTest, AKeyInTheDaemonsOwnFormSendsOnlyTheKey) {
  struct {
    const char* value;
    const char* sent;
  } cases[] = {
      {"k3y-of-sixteen-chars", "k3y-of-sixteen-chars"},
      {"role=Administrator;cidr=0.0.0.0/0,::/0;k3y-of-sixteen-chars", "k3y-of-sixteen-chars"},
      {"role=ReadOnly;k3y-of-sixteen-chars", "k3y-of-sixteen-chars"},
      {"role=ReadOnly;", "<none>"}};
  for (const auto& c : cases) {
    ScopedEnv key("SLSKD_API_KEY", c.value);
    ASSERT_TRUE(createSlskdSearch("x").ok()) << c.value;
    EXPECT_EQ(header(fake.requests().back(), "X-API-Key"), c.sent) << c.value;
  }
  // Now the fake checks the key as well, so the creation below succeeds only if the bare key
  // arrives.
  fake.requireApiKey("k3y-of-sixteen-chars");
  ScopedEnv key("SLSKD_API_KEY", "role=Administrator;cidr=127.0.0.1/32;k3y-of-sixteen-chars");
  EXPECT_TRUE(createSlskdSearch("x").ok());
}

// Search ids come from the daemon's answers: each goes into a path as one segment.
TEST_F(ClientTest, ASearchIdIsOnePathSegment) {
  // Dots normally stay unescaped, but an id that is just "." or ".." would be a step within the
  // path, so its dots are escaped. In "../../transfers" the escaped slashes already keep the dots
  // from being segments.
  struct {
    std::string id, segment;
  } cases[] = {{"9c4c5b0e-1f0e", "9c4c5b0e-1f0e"},
               {"../../transfers/downloads/victim", "..%2F..%2Ftransfers%2Fdownloads%2Fvictim"},
               {"..", "%2E%2E"},
               {".", "%2E"},
               {"a b?c#d%", "a%20b%3Fc%23d%25"}};
  for (const auto& c : cases) {
    const std::string path = "/api/v0/searches/" + c.segment;
    (void)pollSlskdSearch(c.id, logf);  // unknown to the daemon: 404
    // The 404 ends the poll after one request, so the last recorded request is the poll itself.
    EXPECT_EQ(fake.requests().back().target, path) << c.id;
    (void)fetchSlskdResponses(c.id, logf);
    EXPECT_EQ(fake.requests().back().target, path + "/responses") << c.id;
    deleteSlskdSearch(c.id);
    EXPECT_EQ(fake.requests().back().target, path) << c.id;
  }
}

// Tests the fake itself, by raw requests past the client, so that a wrong Content-Type from the
// client would fail in the other tests. The type is checked first: a declared non-JSON type gives
// 415, while the others get through to 404 for an unknown search or 400 for the empty body.
TEST_F(ClientTest, TheDaemonRefusesABodyDeclaredAsAnythingButJson) {
  struct {
    const char* method;
    const char* type;  // nullptr: none declared
    long want;
  } cases[] = {{"PUT", "application/x-www-form-urlencoded", 415},
               {"POST", "text/plain", 415},
               {"PUT", nullptr, 404},
               {"POST", "application/json; charset=utf-8", 400}};
  for (const auto& c : cases) {
    outgoingRequest req;
    req.method = c.method;
    req.url =
        fake.url() + (std::string(c.method) == "PUT" ? "/api/v0/searches/x" : "/api/v0/searches");
    if (c.type) req.headers.emplace_back("Content-Type", c.type);
    auto resp = httpDo(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, c.want) << c.method << " " << (c.type ? c.type : "none");
  }
}

// Listed tells whether the answer had the lists at all, so an empty or unrelated body is not
// mistaken for one in which nothing was queued. Null lists do count as listed, and a list of
// another type is an error.
TEST(DecodeSlskdEnqueueAnswer, EachFormOfTheAnswer) {
  using Failed = std::vector<std::pair<std::string, std::string>>;
  struct {
    std::string body;
    bool listed;
    std::vector<std::string> enqueued;
    // File name and reason. A failed entry may be a bare name, an object with item1 and item2, or
    // a two-element array; what is missing stays empty, so {} gives two empty strings.
    Failed failed;
  } cases[] = {
      {"", false, {}, {}},
      {" \n", false, {}, {}},
      {"\"queued\"", false, {}, {}},
      {"{\"batch\":{}}", false, {}, {}},
      {"{\"enqueued\":[{\"filename\":\"a\\\\1.flac\",\"size\":3}],\"failed\":[\"a\\\\2.flac\"]}",
       true,
       {"a\\1.flac"},
       {{"a\\2.flac", ""}}},
      {"{\"Enqueued\":[],\"Failed\":[{\"item1\":\"b.flac\",\"item2\":\"Skipped: Already in "
       "progress\"},[\"c.flac\",\"offline\"],{}]}",
       true,
       {},
       {{"b.flac", "Skipped: Already in progress"}, {"c.flac", "offline"}, {"", ""}}},
      {"{\"enqueued\":null,\"failed\":null}", true, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = decodeSlskdEnqueueAnswer(c.body);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().text();
    EXPECT_EQ(got->Listed, c.listed) << c.body;
    EXPECT_EQ(got->Enqueued, c.enqueued) << c.body;
    EXPECT_EQ(got->Failed, c.failed) << c.body;
  }
  auto sample =
      decodeSlskdEnqueueAnswer(testing::peerSample("slskd-download-enqueue-response.json"));
  ASSERT_TRUE(sample.ok());
  EXPECT_EQ(sample->Enqueued.size(), 2u);
  // The sample's one failed entry yields neither name nor reason, yet it still counts as a
  // failure.
  EXPECT_EQ(sample->Failed, (Failed{{"", ""}}));
  EXPECT_EQ(decodeSlskdEnqueueAnswer("{\"enqueued\":\"x\"}").error().text(),
            "enqueued: expected an array, found a string");
  EXPECT_EQ(decodeSlskdEnqueueAnswer("{\"enqueued\":[],\"failed\":{}}").error().text(),
            "failed: expected an array, found an object");
  EXPECT_EQ(decodeSlskdEnqueueAnswer("{\"enqueued\":[1]}").error().text(),
            "enqueued[0]: expected a file name or a transfer, found 1");
  EXPECT_EQ(decodeSlskdEnqueueAnswer("{").error().text(), "JSON cut short after 1 bytes");
}

// The words are looked for anywhere in the state, so "InProgress, Errored" and even "xCompletedx"
// are terminal.
TEST(SlskdSearchIsTerminal, AnyOfFourWordsWithExactCase) {
  for (const char* s : {"Completed", "Completed, TimedOut", "Completed, Cancelled", "TimedOut",
                        "Errored", "Cancelled", "InProgress, Errored", "xCompletedx"})
    EXPECT_TRUE(slskdSearchIsTerminal(s)) << s;
  // Near misses: other capitals, the spelling "Canceled", and "ResponseLimitReached", which is not
  // terminal unless one of the four words stands with it.
  for (const char* s : {"", "None", "Requested", "Queued", "InProgress", "completed", "COMPLETED",
                        "Timedout", "Canceled", "ResponseLimitReached"})
    EXPECT_FALSE(slskdSearchIsTerminal(s)) << s;
}

}  // namespace
}  // namespace tw
