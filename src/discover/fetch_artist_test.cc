/*
 * Runs the discography walk against fake MusicBrainz and slskd services and checks what it leaves
 * behind: the job's lines, the service log, the searches made and the jobs registered. A test sets
 * the MusicBrainz answer, offers folders for the albums that should be found, then walks. Jobs are
 * looked up by id outside the fixture, so each test uses ids of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "discover/discover.h"
#include "testing/discover_fixture.h"
#include "jobs/jobs.h"
#include "testing/capture_log.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using testing::FakeMusicBrainz;
using testing::FakeSlskd;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

// An artist's listing on one page: one group per (id, title, type).
std::string listing(const std::vector<std::array<std::string, 3>>& groups) {
  // The count equals the number of groups given, so paging ends after this one page.
  ojson list = ojson::array();
  for (const auto& [id, title, type] : groups)
    list.push_back(
        {{"id", id}, {"title", title}, {"primary-type", type}, {"first-release-date", "2001"}});
  return ojson{
      {"release-group-count", groups.size()}, {"release-group-offset", 0}, {"release-groups", list}}
      .dump();
}

// The lines the walk itself writes, without those of the release fetches between them.
Lines walkLines(const Lines& log) {
  // The whole line has to match, so "[1/3] First" is kept while "Starting fetch for: The Band
  // First", written by the release fetch, is dropped.
  static const std::regex own(
      R"(^(Looking up discography for .*|Found \d+ albums/EPs|\[\d+/\d+\] .*|  ↳ .*|Done — .*)$)");
  Lines out;
  for (const auto& l : log)
    if (std::regex_match(l, own)) out.push_back(l);
  return out;
}

// Holds the fake services and the job's lines for one test. The lines gather in `job` over several
// walks until the test clears it, whereas the service log is captured afresh for each walk.
struct FetchArtistTest : ::testing::Test {
  testing::discoverServices services;
  Lines job;
  logFunc logf = [this](const std::string& l) { job.push_back(l); };

  Error walk(const std::string& mbid, const std::string& name, Lines* log = nullptr) {
    testing::CaptureLog capture;
    Error err = fetchArtist(mbid, name, logf);
    // Copied out here because the capture ends with this function.
    if (log) *log = capture.lines();
    return err;
  }
  // The search texts in the order the daemon received them, which shows the order of the walk.
  // Searches of earlier walks in the same test are included.
  std::vector<std::string> searched() const {
    std::vector<std::string> texts;
    for (const auto& r : services.slskd.requests(FakeSlskd::Route::CreateSearch))
      texts.push_back(nlohmann::json::parse(r.body)["searchText"]);
    return texts;
  }
};

// No folder is offered for "Second", so its failure falls between two successes and shows that the
// walk carries on. The lower-case "album" of the third group also has to pass the type filter.
TEST_F(FetchArtistTest, AnAlbumNotFoundIsCountedAndTheWalkGoesOn) {
  services.mbAnswer = FakeMusicBrainz::always(200, listing({{"rg-walk-1", "First", "Album"},
                                                            {"rg-walk-2", "Second", "EP"},
                                                            {"rg-walk-3", "Third", "album"}}));
  services.offer("The Band", "First", "peer1");
  services.offer("The Band", "Third", "peer3");
  Lines log;
  EXPECT_FALSE(walk("artist-walk", "The Band", &log));

  EXPECT_EQ(walkLines(job),
            (Lines{"Looking up discography for The Band on MusicBrainz…", "Found 3 albums/EPs",
                   "[1/3] First", "  ↳ registered for import (mbid: rg-walk-1)", "[2/3] Second",
                   "  ↳ failed: no audio files found for \"Second\" by The Band", "[3/3] Third",
                   "  ↳ registered for import (mbid: rg-walk-3)", "Done — 2/3 queued, 1 failed"}));
  // The release fetches write into the same job, between the numbered lines.
  EXPECT_EQ(job[3], "Starting fetch for: The Band First");
  EXPECT_THAT(searched(), ElementsAre("The Band First", "The Band Second", "The Band Third"));

  // Only the queued albums got jobs of their own, under their release groups.
  ASSERT_NE(findFetchEntry("rg-walk-1"), nullptr);
  ASSERT_NE(findFetchEntry("rg-walk-3"), nullptr);
  EXPECT_EQ(findFetchEntry("rg-walk-2"), nullptr);
  auto third = findFetchEntry("rg-walk-3")->snapshot();
  EXPECT_EQ(third.Artist, "The Band");
  EXPECT_EQ(third.Album, "Third");
  // The album's own job starts with the queued line; the search lines before it went to the walk's
  // log.
  EXPECT_THAT(third.Log, ElementsAre("Queued 3 files from peer3 — waiting for download"));

  // The release fetches write to the service log too, so the walk's own lines are picked out by
  // their wording.
  Lines own;
  for (const auto& l : log)
    if (l.find("artist fetch") != std::string::npos ||
        l.find("release groups") != std::string::npos ||
        l.find("fetch failed") != std::string::npos)
      own.push_back(l);
  EXPECT_EQ(own, (Lines{"[discover] artist fetch started: The Band (artist-walk)",
                        "[discover] found 3 release groups for The Band",
                        "[discover] fetch failed for \"Second\" by The Band: no audio files found "
                        "for \"Second\" by The Band",
                        "[discover] artist fetch complete: The Band (2/3 succeeded)"}));
}

TEST_F(FetchArtistTest, EveryAlbumQueuedSucceedsAndNoneQueuedFails) {
  services.mbAnswer = FakeMusicBrainz::always(
      200, listing({{"rg-all-1", "One", "Album"}, {"rg-all-2", "Two", "Album"}}));
  services.offer("Quick", "One", "p");
  services.offer("Quick", "Two", "p");
  EXPECT_FALSE(walk("artist-all", "Quick"));
  EXPECT_EQ(job.back(), "Done — all 2 downloads queued, monitoring for import");

  job.clear();
  // The listing is unchanged, but nothing is offered for "Nobody", so both albums fail.
  EXPECT_EQ(walk("artist-none", "Nobody").text(), "none of the 2 albums/EPs could be queued");
  EXPECT_EQ(job.back(), "Done — 0/2 queued, 2 failed");
  // The failed walk covered the same release groups, yet the job from the first walk is still
  // there under its artist.
  EXPECT_EQ(findFetchEntry("rg-all-1")->snapshot().Artist, "Quick");
}

TEST_F(FetchArtistTest, TwoAlbumsOfOneTitleAreFetchedApart) {
  services.mbAnswer = FakeMusicBrainz::always(
      200, listing({{"rg-twin-a", "Live", "Album"}, {"rg-twin-b", "Live", "Album"}}));
  services.offer("Twins", "Live", "peer");
  EXPECT_FALSE(walk("artist-twins", "Twins"));
  // Albums are told apart by release group, so an equal title does not spare the second search.
  EXPECT_THAT(searched(), ElementsAre("Twins Live", "Twins Live"));
  EXPECT_NE(findFetchEntry("rg-twin-a"), nullptr);
  // Both searches find the same folder; the daemon skips files already in progress, as it does.
  EXPECT_EQ(findFetchEntry("rg-twin-b"), nullptr);
  EXPECT_THAT(walkLines(job),
              ::testing::Contains("  ↳ failed: the peer refused every file: 01 - Track.flac, "
                                  "02 - Track.flac, 03 - Track.flac"));
  EXPECT_EQ(job.back(), "Done — 1/2 queued, 1 failed");
}

// The second page is declined once with a 503 and then answered, so the walk has to ask for it
// again to find "Second".
TEST_F(FetchArtistTest, APageDeclinedForTheRateStillGivesTheWholeDiscography) {
  int asked = 0;
  services.mbAnswer = [&](const httplib::Request& req, httplib::Response& res) {
    int offset = std::stoi(req.get_param_value("offset"));
    // The counter moves at offset 100 alone, so the first page is answered at once and just the
    // first request for the second page is declined.
    if (offset == 100 && asked++ == 0) {
      res.status = 503;
      return res.set_content(FakeMusicBrainz::errorSample("503_rate_limited"), "application/json");
    }
    std::string id = offset == 0 ? "rg-paged-1" : "rg-paged-2";
    ojson page = ojson::parse(listing({{id, offset == 0 ? "First" : "Second", "Album"}}));
    // A count of 101 exceeds one page of 100, which makes the listing go on to offset 100 although
    // the first page holds a single group.
    page["release-group-count"] = 101;
    res.set_content(page.dump(), "application/json");
  };
  services.offer("Paged", "First", "p");
  services.offer("Paged", "Second", "p");
  EXPECT_FALSE(walk("artist-paged", "Paged"));
  // Offset 0, offset 100 declined, offset 100 answered.
  EXPECT_EQ(services.mb.requests().size(), 3u);
  // The total comes from the groups received, 2, and not from the announced 101.
  EXPECT_EQ(walkLines(job)[1], "Found 2 albums/EPs");
  EXPECT_EQ(job.back(), "Done — all 2 downloads queued, monitoring for import");
}

TEST_F(FetchArtistTest, TitlesFromMusicBrainzCannotForgeLinesOfTheJobOrTheLog) {
  services.mbAnswer = FakeMusicBrainz::always(
      200, listing({{"rg-forged", "Gone\n  ↳ registered for import (mbid: x)\x1b[0m", "Album"}}));
  // The walk passes the title on as received, so this test logs through a real job entry instead
  // of the fixture's plain list, which would keep the line break.
  auto entry = newFetchEntry("artist-forged", "Forger", "");
  testing::CaptureLog capture;
  EXPECT_EQ(fetchArtist("artist-forged", "Forger", entry->logf()).text(),
            "none of the 1 albums/EPs could be queued");
  Lines jobLog = entry->snapshot().Log;
  ASSERT_GE(jobLog.size(), 3u);
  EXPECT_EQ(jobLog[2], "[1/1] Gone\\n  ↳ registered for import (mbid: x)\\x1b[0m");
  Lines all = jobLog;
  for (const auto& l : capture.lines()) all.push_back(l);
  for (const auto& line : all) {
    // Neither a line break nor an escape byte may survive anywhere in a line.
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
    // Searching backwards from position 0 tests the start of the line alone. The forged text may
    // stand inside the title's line, but since nothing was queued, no line may begin with it.
    EXPECT_NE(line.rfind("  ↳ registered", 0), 0u) << line;
  }
}

// The first case has groups on its page, but of types the listing leaves out, so it ends like the
// empty answer. In the third, each request gets the 503, so asking again doesn't help and the
// error comes through.
TEST_F(FetchArtistTest, NoDiscographyFailsTheWalkBeforeAnyFetch) {
  struct Case {
    int status;
    std::string body;
    const char* error;
  } cases[] = {
      {200, listing({{"rg-s1", "Single One", "Single"}, {"rg-s2", "Broadcast", "Broadcast"}}),
       "no albums or EPs found for Solo on MusicBrainz"},
      {200, FakeMusicBrainz::errorSample("empty_browse"),
       "no albums or EPs found for Solo on MusicBrainz"},
      {503, FakeMusicBrainz::errorSample("503_rate_limited"),
       "MusicBrainz discography lookup failed: MusicBrainz returned 503"},
      {200, "{", "MusicBrainz discography lookup failed: JSON cut short after 1 bytes"},
  };
  for (const auto& c : cases) {
    services.mbAnswer = FakeMusicBrainz::always(c.status, c.body);
    job.clear();
    EXPECT_EQ(walk("artist-solo", "Solo").text(), c.error);
    // The opening line stands alone: the walk ended before it could report a number of albums.
    EXPECT_THAT(job, ElementsAre("Looking up discography for Solo on MusicBrainz…"));
  }
  // Checked after all the cases: the daemon was not contacted in any of them.
  EXPECT_THAT(services.slskd.requests(), IsEmpty());
  EXPECT_EQ(findFetchEntry("rg-s1"), nullptr);
}

}  // namespace
}  // namespace tw
