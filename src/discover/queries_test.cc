/*
 * Runs the release search, the artist search and the release-group listing against a
 * FakeMusicBrainz and checks both ends: the targets the fake was asked for, and the value, error
 * or log line that comes out. A fake answers either with one fixed body or through a handler that
 * builds a page from the request's offset. It has to be set up before the query runs and stay in
 * scope until its recorded requests are read. Paging tests shorten the waits with ScopedIntervals,
 * except the one that measures the pause. Results are mostly compared as written JSON, so field
 * order and omitted fields count too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "discover/discover.h"
#include "testing/capture_log.h"
#include "testing/fake_musicbrainz.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using testing::FakeMusicBrainz;
using testing::ScopedEnv;
using testing::ScopedIntervals;
using ::testing::StartsWith;

FakeMusicBrainz::Answer always(int status, std::string body) {
  return FakeMusicBrainz::always(status, std::move(body));
}

std::string errorSample(const std::string& name) { return FakeMusicBrainz::errorSample(name); }

TEST(SearchMBReleases, SendsTheTextAsOneEncodedValueWithTheUserAgent) {
  FakeMusicBrainz mb(always(200, testing::peerSample("mb-release-search.json")));
  // The contact set here has to turn up in parentheses in the User-Agent checked below.
  ScopedEnv contact("MUSICBRAINZ_CONTACT", "mailto:me@example.org");
  auto got = searchMBReleases("artist:\"Tom Waits\" rain dogs");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(mb.requests().size(), 1u);
  // Quotes, colon and spaces are all escaped (%22, %3A, +), so the user's search syntax stays
  // inside the one query parameter and cannot end it early.
  EXPECT_EQ(mb.requests()[0].target,
            "/ws/2/release/?query=artist%3A%22Tom+Waits%22+rain+dogs&fmt=json&limit=20");
  EXPECT_EQ(mb.requests()[0].headers.find("User-Agent")->second,
            "tarnwick/1.0 (mailto:me@example.org)");
  // Two layers are checked in turn: the Result says whether the request worked, the optional
  // whether the answer had a list at all.
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ((*got)->size(), 2u);
  EXPECT_EQ(writeJson(toJson((**got)[0])),
            R"({"id":"52709206-8816-3c12-9ff6-f957f2f1eecf","title":"OK Computer",)"
            R"("date":"1997-05-21","artist-credit":[{"name":"Radiohead","artist":)"
            R"({"id":"a74b1b7f-71a5-4011-9441-d0b5e4122711","name":"Radiohead"}}],)"
            R"("release-group":{"primary-type":"Album"}})");
}

TEST(SearchMBArtists, ReadsTheArtistsInTheServicesOrder) {
  FakeMusicBrainz mb(always(200, testing::peerSample("mb-artist-search.json")));
  auto got = searchMBArtists("radio head");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_THAT(mb.targets(), ElementsAre("/ws/2/artist/?query=radio+head&fmt=json&limit=20"));
  // Country and disambiguation are written as empty strings when there is nothing to show, unlike
  // an artist credit's join phrase, which is left out when empty.
  EXPECT_EQ(
      writeJson(toJson(*got)),
      R"([{"id":"a74b1b7f-71a5-4011-9441-d0b5e4122711","name":"Radiohead","country":"GB",)"
      R"("disambiguation":""},{"id":"1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b",)"
      R"("name":"Radiohead Tribute Band","country":"","disambiguation":"Polish tribute act"},)"
      R"({"id":"2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d","name":"Radio Head","country":"US",)"
      R"("disambiguation":"hip-hop producer"}])");
}

// Table of answers to one and the same search. A null document passes the envelope check and
// leaves the list unset, so it is written as null just like an object without "releases"; an array
// such as [1] fails that check before any list is looked for.
TEST(SearchMBReleases, Answers) {
  // The 503 case is asked again before it counts as a failure, so the retry wait is cut to a
  // millisecond.
  ScopedIntervals fast({.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)});
  std::string body;
  int status = 200;
  // One fake serves every case: the handler holds body and status by reference and sends whatever
  // the loop below stored last. Both are declared before the fake, so they outlive it.
  FakeMusicBrainz mb([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  struct Case {
    int status;
    std::string body;
    const char* written;  // the result as the page gets it, or the error's beginning
  } cases[] = {
      // No list is null; an empty list stays empty.
      {200, R"({"created":"2026-12-21T07:25:05.001Z","count":0,"offset":0})", "null"},
      {200, errorSample("empty_search"), "[]"},
      {200, R"({"releases":null})", "null"},
      {200, "null", "null"},
      // Credits keep their join phrase; a missing credit list stays absent; nulls read as empty.
      {200,
       R"({"releases":[{"id":"r1","title":"T","artist-credit":[)"
       R"({"name":"A","joinphrase":" feat. ","artist":{"id":"a","name":"A"}},)"
       R"({"name":"B","joinphrase":"","artist":{"id":"b","name":"B"}}]}]})",
       R"([{"id":"r1","title":"T","date":"","artist-credit":[{"name":"A","artist":{"id":"a",)"
       R"("name":"A"},"joinphrase":" feat. "},{"name":"B","artist":{"id":"b","name":"B"}}],)"
       R"("release-group":{"primary-type":""}}])"},
      {200, R"({"releases":[{"id":"r<&>","title":null,"release-group":{"primary-type":null}}]})",
       R"([{"id":"r\u003c\u0026\u003e","title":"","date":"","artist-credit":null,)"
       R"("release-group":{"primary-type":""}}])"},
      // MusicBrainz's rate-limit answer, other refusals and malformed answers.
      {503, errorSample("503_rate_limited"), "error: MusicBrainz returned 503"},
      {400, errorSample("400_blank_search_query"), "error: MusicBrainz returned 400"},
      {200, "<html>", "error: invalid JSON at byte 1 ('<')"},
      {200, R"({"releases":{}})", "error: releases: expected an array, found an object"},
      {200, R"({"releases":[{},{"title":7}]})",
       "error: releases[1].title: expected a string, found 7"},
      {200, R"({"releases":[{"artist-credit":[{"artist":"x"}]}]})",
       "error: releases[0].artist-credit[0].artist: expected an object, found a string"},
      {200, "[1]", "error: expected an answer object, found an array"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto got = searchMBReleases("x");
    // Success and failure are folded into one string, so a single column of the table can hold
    // either; the "error: " prefix keeps an error from passing for a written result.
    std::string written = got.ok() ? writeJson(toJson(*got)) : "error: " + got.error().text();
    EXPECT_EQ(written, c.written) << c.body;
  }
}

// Nothing listens on the closed port, so the connection itself fails and mbGet hands back that
// error before it looks at a status or body. Only the beginning is compared, as the reason after
// the colon comes from the failed connection.
TEST(SearchMBArtists, TransportErrorsComeBackUnchanged) {
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  ScopedEnv url("MUSICBRAINZ_URL", dead);
  auto got = searchMBArtists("a b");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().text(),
              StartsWith("GET " + dead + "/ws/2/artist/?query=a+b&fmt=json&limit=20: "));
}

// A page of the release-group listing: `types` gives one group per entry.
std::string groupsPage(long long count, int offset, const std::vector<std::string>& types,
                       bool withCount = true) {
  ojson page;
  // Without this field the listing's count keeps its initial 0, which promises no further page.
  if (withCount) page["release-group-count"] = count;
  page["release-group-offset"] = offset;
  // Made an array explicitly: a default ojson is null, and a page without types has to carry an
  // empty list instead.
  ojson groups = ojson::array();
  for (size_t i = 0; i < types.size(); i++) {
    // Ids number the groups across the whole listing: entry 2 of the page at offset 100 is g102. A
    // test can therefore tell from an id which page and position it came from.
    std::string id = "g" + std::to_string(offset + i);
    groups.push_back({{"id", id},
                      {"title", "Title " + id},
                      {"first-release-date", "2001"},
                      {"primary-type", types[i].empty() ? ojson(nullptr) : ojson(types[i])}});
  }
  page["release-groups"] = groups;
  return page.dump();
}

// Throws if the request has no numeric offset; the page limit keeps real offsets at 4900 or below,
// well within an int.
int offsetOf(const httplib::Request& req) { return std::stoi(req.get_param_value("offset")); }

std::vector<std::string> idsOf(const std::vector<mbReleaseGroup>& groups) {
  std::vector<std::string> ids;
  for (const auto& g : groups) ids.push_back(g.ID);
  return ids;
}

// Another page is fetched only while offset + 100 < count. A count of 100 gives one page (100 <
// 100 is false), 101 gives two, 250 gives three; zero, negative and missing counts all end after
// the first page, whose groups are still kept.
TEST(GetMBArtistReleaseGroups, TheLatestPagesCountDecidesWhenToStop) {
  ScopedIntervals fast({.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)});
  struct Case {
    long long count;
    bool withCount;
    std::vector<std::string> offsets;
  } cases[] = {
      {100, true, {"0"}}, {101, true, {"0", "100"}}, {0, true, {"0"}},
      {0, false, {"0"}},  {-3, true, {"0"}},         {250, true, {"0", "100", "200"}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, so targets() starts empty and holds this case's requests alone.
    FakeMusicBrainz mb([&](const httplib::Request& req, httplib::Response& res) {
      // Each page carries a single group, yet the next offset is still 100 further on: the listing
      // advances by page size, not by the number of groups received.
      res.set_content(groupsPage(c.count, offsetOf(req), {"Album"}, c.withCount),
                      "application/json");
    });
    std::vector<mbReleaseGroup> groups;
    // An Error is true when something failed, so EXPECT_FALSE means the listing succeeded.
    EXPECT_FALSE(getMBArtistReleaseGroups("a74b1b7f", &groups)) << c.count;
    std::vector<std::string> want, ids;
    for (const auto& o : c.offsets) {
      want.push_back(
          "/ws/2/release-group?artist=a74b1b7f&type=album%7Cep&fmt=json&limit=100"
          "&offset=" +
          o);
      ids.push_back("g" + o);
    }
    EXPECT_EQ(mb.targets(), want) << c.count;
    EXPECT_EQ(idsOf(groups), ids) << c.count;
  }
}

// A count of 101 makes exactly two pages, which is the least that has a pause between them.
TEST(GetMBArtistReleaseGroups, PausesBetweenPagesOnly) {
  ScopedIntervals slow({.musicBrainzPage = Millis(300)});
  FakeMusicBrainz mb([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(groupsPage(101, offsetOf(req), {"EP"}), "application/json");
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<mbReleaseGroup> groups;
  EXPECT_FALSE(getMBArtistReleaseGroups("a", &groups));
  auto times = mb.arrivals();
  ASSERT_EQ(times.size(), 2u);
  // The first request must go out without waiting; only the gap between the two arrivals may hold
  // the full 300 ms.
  EXPECT_LT(times[0] - start, Millis(300));
  EXPECT_GE(times[1] - times[0], Millis(300));
}

TEST(GetMBArtistReleaseGroups, KeepsAlbumsAndEPsInAnyLetterCase) {
  ScopedIntervals fast({.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)});
  // The first page holds only singles and the like; paging goes on as the count says.
  FakeMusicBrainz mb([](const httplib::Request& req, httplib::Response& res) {
    // Both pages are decided by the offset: 100 < 150 asks for the second, 200 < 150 is false and
    // ends the listing there.
    int offset = offsetOf(req);
    std::vector<std::string> types =
        offset == 0 ? std::vector<std::string>{"Single", "Broadcast", ""}
                    : std::vector<std::string>{"Album", "single", "ALBUM",  "ep",
                                               "Other", "eP",     "Albums", "E.P."};
    res.set_content(groupsPage(150, offset, types), "application/json");
  });
  std::vector<mbReleaseGroup> groups;
  EXPECT_FALSE(getMBArtistReleaseGroups("a", &groups));
  EXPECT_EQ(mb.targets().size(), 2u);
  // Positions 0, 2, 3 and 5 of the second page remain. The whole type is compared after lowering
  // its case, so "Albums" and "E.P." are dropped although they look close.
  EXPECT_THAT(idsOf(groups), ElementsAre("g100", "g102", "g103", "g105"));
  // Lower case serves the comparison only; the group keeps the type as the service spelled it.
  EXPECT_EQ(writeJson(toJson(groups[0])),
            R"({"id":"g100","title":"Title g100","primary-type":"Album",)"
            R"("first-release-date":"2001"})");
}

// Groups are appended to the caller's vector page by page, so an error on a later page leaves the
// earlier ones in it. Callers must look at the error to know the list is incomplete.
TEST(GetMBArtistReleaseGroups, ALaterPagesFailureKeepsTheGroupsSoFar) {
  ScopedIntervals fast({.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)});
  FakeMusicBrainz mb([](const httplib::Request& req, httplib::Response& res) {
    // The count of 300 makes the listing go on to offset 100, where every request is declined.
    if (offsetOf(req) == 0) return res.set_content(groupsPage(300, 0, {"Album", "EP"}), "a/json");
    res.status = 503;
    res.set_content(errorSample("503_rate_limited"), "application/json");
  });
  std::vector<mbReleaseGroup> groups;
  Error err = getMBArtistReleaseGroups("a", &groups);
  EXPECT_EQ(err.text(), "MusicBrainz returned 503");
  // The page is asked three times before the listing gives up.
  EXPECT_EQ(mb.targets().size(), 4u);
  // One request for the first page and three for the second make the four above; both groups of
  // the first page survive.
  EXPECT_THAT(idsOf(groups), ElementsAre("g0", "g1"));
}

TEST(GetMBArtistReleaseGroups, APageDeclinedOnceIsAskedAgain) {
  ScopedIntervals fast({.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)});
  // Atomic because the handler answers on another thread while the test's own thread is blocked in
  // the call.
  std::atomic<int> declined{0};
  FakeMusicBrainz mb([&](const httplib::Request& req, httplib::Response& res) {
    int offset = offsetOf(req);
    // The offset is tested first, so the counter moves only for the second page: its first request
    // is declined and the next one answered.
    if (offset == 100 && declined++ == 0) {
      res.status = 503;
      return res.set_content(errorSample("503_rate_limited"), "application/json");
    }
    res.set_content(groupsPage(250, offset, {"Album"}), "application/json");
  });
  std::vector<mbReleaseGroup> groups;
  EXPECT_FALSE(getMBArtistReleaseGroups("a", &groups));
  EXPECT_THAT(idsOf(groups), ElementsAre("g0", "g100", "g200"));
  // Offsets 0, 100, 100 and 200: the retry repeats the declined page alone and the listing does
  // not start over.
  EXPECT_EQ(mb.targets().size(), 4u);
}

// Two bounds hold whatever the count claims. Full pages run into the limit at 50 pages of 100,
// that is 5000 groups; a page with no groups ends the listing at once. An honest count of 5000
// also takes 50 pages, but after the last one 4900 + 100 < 5000 is false, so it ends normally and
// logs nothing.
TEST(GetMBArtistReleaseGroups, AHostileCountStopsAtAnEmptyPageOrTheLimit) {
  // No pause at all between pages, since two of the cases fetch fifty each.
  ScopedIntervals fast({.musicBrainzPage = Millis(0), .musicBrainzRetry = Millis(1)});
  struct Case {
    long long count;
    bool fullPages;  // every page holds 100 groups, else pages after the first hold none
    size_t requests;
    size_t groups;
    const char* logged;  // the line that says why paging stopped, or null
  } cases[] = {
      {1000000000000000LL, true, 50, 5000,
       "[discover] release groups of a: stopped after 50 pages (5000 groups read)"},
      {std::numeric_limits<long long>::max(), false, 2, 100,
       "[discover] release groups of a: the page at offset 100 holds none though "
       "9223372036854775807 are counted; stopping"},
      {5000, true, 50, 5000, nullptr},
      {300, false, 2, 100,
       "[discover] release groups of a: the page at offset 100 holds none though 300 are "
       "counted; stopping"},
  };
  for (const auto& c : cases) {
    FakeMusicBrainz mb([&](const httplib::Request& req, httplib::Response& res) {
      int offset = offsetOf(req);
      std::vector<std::string> types;
      // Where pages are not full, the first still holds 100 groups, so the empty page is met at
      // offset 100.
      if (c.fullPages || offset == 0) types.assign(100, "Album");
      res.set_content(groupsPage(c.count, offset, types), "application/json");
    });
    testing::CaptureLog log;
    std::vector<mbReleaseGroup> groups;
    // Stopping early is no error: the caller gets what was read, and only the log tells that the
    // count promised more.
    EXPECT_FALSE(getMBArtistReleaseGroups("a", &groups)) << c.count;
    EXPECT_EQ(mb.targets().size(), c.requests) << c.count;
    EXPECT_EQ(groups.size(), c.groups) << c.count;
    if (c.logged) {
      EXPECT_THAT(log.lines(), ElementsAre(c.logged)) << c.count;
    } else {
      EXPECT_THAT(log.lines(), ::testing::IsEmpty()) << c.count;
    }
  }
}

// The id is escaped like a search text: its "&" must not start a new parameter, nor its "/" add to
// the path.
TEST(GetMBArtistReleaseGroups, ReadsTheRecordedListingAndEncodesTheMBID) {
  FakeMusicBrainz mb(always(200, testing::peerSample("mb-release-groups-inc-artist-credits.json")));
  std::vector<mbReleaseGroup> groups;
  EXPECT_FALSE(getMBArtistReleaseGroups("a&b c/d", &groups));
  EXPECT_THAT(mb.targets(),
              ElementsAre("/ws/2/release-group?artist=a%26b+c%2Fd&type=album%7Cep&fmt=json"
                          "&limit=100&offset=0"));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].Title, "I Might Be Wrong: Live Recordings");
  EXPECT_EQ(groups[0].PrimaryType, "EP");
  EXPECT_EQ(groups[2].FirstReleaseDate, "1997-05-21");

  std::vector<mbReleaseGroup> none;
  // The count is read before the empty list is acted on, so a count of the wrong type is reported
  // even when there are no groups.
  FakeMusicBrainz bad(always(200, R"({"release-group-count":"3","release-groups":[]})"));
  EXPECT_EQ(getMBArtistReleaseGroups("a", &none).text(),
            "release-group-count: expected an integer, found a string");
}

}  // namespace
}  // namespace tw
