/*
 * Runs fetchRelease against a fake daemon and checks the returned folder or error, the job lines,
 * the service log and the requests the daemon received. The fixture points the environment at the
 * fake and shortens the waits, and each test then scripts the searches or failures it needs before
 * fetching. Job lines pile up in the fixture across fetches, while the service log is captured
 * anew for each call of the helper. Most endings are also checked for the deletion of the search,
 * which has to be the last request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "slskd/slskd.h"
#include "testing/capture_log.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeSlskd;
using testing::ScopedEnv;
using Route = FakeSlskd::Route;
using Lines = std::vector<std::string>;

// A fetch against the fake daemon; each job line remembers how many requests the daemon had seen
// when it was written.
struct FetchTest : ::testing::Test {
  // Declared first because the next member asks it for its URL, and members are initialised in the
  // order of their declaration.
  FakeSlskd fake;
  ScopedEnv url{"SLSKD_URL", fake.url()};
  ScopedEnv key{"SLSKD_API_KEY", "fetch-test-key-0001"};
  // Polls follow each other after 1 ms, while the deadline, the third value, stays at 30 s, so
  // tests with scripted states finish long before it.
  testing::ScopedIntervals fast{loopIntervals{Millis(1), Millis(1), Millis(30000), Millis(1)}};
  Lines job;
  // Grows in step with `job`: the entry at a given index is the number of requests the daemon had
  // seen when that line was written.
  std::vector<size_t> seen;
  logFunc logf = [this](const std::string& l) {
    job.push_back(l);
    seen.push_back(fake.requests().size());
  };

  // The same key as in the environment above; the two have to change together.
  FetchTest() { fake.requireApiKey("fetch-test-key-0001"); }

  // `log` is replaced by the lines of this one call. They are read after fetchRelease has
  // returned, so the line its cleanup writes on the way out is among them.
  Result<albumFolder> fetch(const std::string& artist, const std::string& album, Lines& log) {
    testing::CaptureLog capture;
    auto folder = fetchRelease(artist, album, logf);
    log = capture.lines();
    return folder;
  }

  // The search was deleted once, after the last job line.
  void expectDeletedOnceAtTheEnd() {
    auto deletes = fake.requests(Route::DeleteSearch);
    ASSERT_EQ(deletes.size(), 1u);
    // Compares with the first search created, so this check suits tests that fetch once.
    EXPECT_EQ(deletes[0].target, "/api/v0/searches/" + fake.createdSearches().at(0));
    EXPECT_EQ(fake.requests().back().method, "DELETE");
    // With five requests in all, the deletion being the fifth, the last job line may have seen
    // four at most. Seeing five would mean it was written after the deletion.
    EXPECT_LE(seen.back(), fake.requests().size() - 1)
        << "the search was deleted before the last line";
  }
};

TEST_F(FetchTest, QueuesTheBestFolderWithTheExactBodyAndLog) {
  // Each state is the answer to one poll, so two states give two "Search state" lines below.
  fake.setSearch("Radiohead OK Computer", {"InProgress", "Completed, TimedOut"},
                 testing::peerSample("slskd-search-responses.json"));
  Lines log;
  auto folder = fetch("Radiohead", "OK Computer", log);
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  const std::string id = fake.createdSearches().at(0);
  EXPECT_EQ(folder->Username, "dreamcatcher42");
  // The folder's directory is in forward slashes, while its files keep the peer's own backslashes,
  // as the request body below shows.
  EXPECT_EQ(folder->Dir, "@@kxmrp/Music/Radiohead/1997 - OK Computer");
  EXPECT_EQ(folder->Quality, 5);
  EXPECT_EQ(folder->Files.size(), 3u);
  EXPECT_EQ(job, (Lines{
                     "Starting fetch for: Radiohead OK Computer",
                     "Creating slskd search…",
                     "Search created (id: " + id + ")",
                     "Polling for results…",
                     "Search state: InProgress",
                     "Search state: Completed, TimedOut",
                     "Fetched 3 peer responses",
                     "Search finished: 3 peer responses received",
                     "Grouping results into album folders…",
                     "Found 3 candidate album folders",
                     "Selected folder: @@kxmrp/Music/Radiohead/1997 - OK Computer",
                     "  Peer: dreamcatcher42 | Quality: FLAC 16bit/44.1kHz | Files: 3",
                     "Queuing 3 files for download…",
                     "Download queued — waiting for completion before import",
                 }));
  // The deletion line follows "download queued" because the cleanup runs when fetchRelease
  // returns, on success too.
  EXPECT_EQ(log, (Lines{
                     "[discover] fetch started: \"OK Computer\" by Radiohead",
                     "[discover] slskd search created: " + id,
                     "[discover] search " + id + " finished: 3 peer responses",
                     "[discover] grouped into 3 candidate album folders",
                     "[discover] selected folder: @@kxmrp/Music/Radiohead/1997 - OK Computer from "
                     "dreamcatcher42 (FLAC 16bit/44.1kHz, 3 files)",
                     "[discover] download queued: 3 files from dreamcatcher42",
                     "[discover] deleting slskd search " + id,
                 }));
  auto queued = fake.requests(Route::QueueDownload);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].target, "/api/v0/transfers/downloads/dreamcatcher42");
  // The exact body: only name and size are sent for each file, under the peer's original name,
  // with its backslashes escaped for JSON and again for C++.
  EXPECT_EQ(
      queued[0].body,
      "[{\"filename\":\"@@kxmrp\\\\Music\\\\Radiohead\\\\1997 - OK Computer\\\\01 - "
      "Airbag.flac\",\"size\":31876213},{\"filename\":\"@@kxmrp\\\\Music\\\\Radiohead\\\\1997 "
      "- OK Computer\\\\02 - Paranoid Android.flac\",\"size\":43911822},{\"filename\":"
      "\"@@kxmrp\\\\Music\\\\Radiohead\\\\1997 - OK Computer\\\\03 - Subterranean Homesick "
      "Alien.flac\",\"size\":29377410}]");
  expectDeletedOnceAtTheEnd();
}

TEST_F(FetchTest, NoCandidateFolders) {
  // The search text is artist, space, album, so an empty album leaves a trailing space. The only
  // file is a .jpg, which the grouping skips, so one peer response yields no folder.
  fake.setSearch("Nobody ", {"Completed, ResponseLimitReached"},
                 "[{\"username\":\"u\",\"files\":[{\"filename\":\"x\\\\cover.jpg\",\"size\":3}]}]");
  Lines log;
  auto folder = fetch("Nobody", "", log);
  EXPECT_EQ(folder.error().text(), "no audio files found for \"\" by Nobody");
  const std::string id = fake.createdSearches().at(0);
  EXPECT_EQ(job, (Lines{
                     "Starting fetch for: Nobody ",
                     "Creating slskd search…",
                     "Search created (id: " + id + ")",
                     "Polling for results…",
                     "Search state: Completed, ResponseLimitReached",
                     "Fetched 1 peer responses",
                     "Search finished: 1 peer responses received",
                     "Grouping results into album folders…",
                     "Found 0 candidate album folders",
                 }));
  // Failing to find a folder still deletes the search, and no download request is made.
  EXPECT_EQ(log.back(), "[discover] deleting slskd search " + id);
  EXPECT_TRUE(fake.requests(Route::QueueDownload).empty());
  expectDeletedOnceAtTheEnd();
}

TEST_F(FetchTest, AQueueingFailureComesAfterTheSelectionLines) {
  fake.setSearch("Radiohead OK Computer", {"Completed, TimedOut"},
                 testing::peerSample("slskd-search-responses.json"));
  fake.fail(Route::QueueDownload, 500, "\"User dreamcatcher42 appears to be offline\"");
  Lines log;
  auto folder = fetch("Radiohead", "OK Computer", log);
  EXPECT_EQ(folder.error().text(),
            "queue download: slskd download request failed (500): \"User dreamcatcher42 appears "
            "to be offline\"");
  ASSERT_GE(job.size(), 4u);
  // The announcement of the queuing must be the last job line, with nothing after it that claims
  // success.
  EXPECT_EQ(Lines(job.end() - 4, job.end()),
            (Lines{"Found 3 candidate album folders",
                   "Selected folder: @@kxmrp/Music/Radiohead/1997 - OK Computer",
                   "  Peer: dreamcatcher42 | Quality: FLAC 16bit/44.1kHz | Files: 3",
                   "Queuing 3 files for download…"}));
  // The last line is the deletion, so the one before it shows how far the fetch came: a folder
  // selected and no "download queued".
  EXPECT_EQ(log.at(log.size() - 2),
            "[discover] selected folder: @@kxmrp/Music/Radiohead/1997 - OK Computer from "
            "dreamcatcher42 (FLAC 16bit/44.1kHz, 3 files)");
  expectDeletedOnceAtTheEnd();
}

TEST_F(FetchTest, AFailedCreationDeletesNothing) {
  // The search is never created, so there is no id to delete and the logs stop after their opening
  // lines.
  fake.fail(Route::CreateSearch, 409, "\"The client is not connected\"");
  Lines log;
  auto folder = fetch("A", "B", log);
  EXPECT_EQ(folder.error().text(),
            "create search: slskd search failed (409): \"The client is not connected\"");
  EXPECT_EQ(job, (Lines{"Starting fetch for: A B", "Creating slskd search…"}));
  EXPECT_EQ(log, Lines{"[discover] fetch started: \"B\" by A"});
  EXPECT_TRUE(fake.requests(Route::DeleteSearch).empty());

  // Overrides the fixture's URL for the rest of the test. A lone slash counts as not configured,
  // and the error gets the same "create search" prefix as a refusal by the daemon.
  ScopedEnv unset("SLSKD_URL", "/");
  EXPECT_EQ(fetchRelease("A", "B", logf).error().text(),
            "create search: SLSKD_URL is not configured");
}

TEST_F(FetchTest, AFailedPollIsWrappedAndTheSearchStillDeleted) {
  // The search itself completes; only reading its responses fails. That is why the last job line
  // is the completed state and no "Fetched" line follows.
  fake.fail(Route::SearchResponses, 500, "\"boom\"");
  Lines log;
  auto folder = fetch("A", "B", log);
  EXPECT_EQ(folder.error().text(), "poll search: fetching responses failed (500): \"boom\"");
  EXPECT_EQ(job.back(), "Search state: Completed, TimedOut");
  expectDeletedOnceAtTheEnd();
}

TEST_F(FetchTest, AnMp3FolderIsLabelledAsSuch) {
  // The bit rate is given as a plain member, without attributes. 320 is at least 315, which rates
  // the MP3 as 2.
  fake.setDefaultSearch(
      {"Completed, TimedOut"},
      "[{\"username\":\"v\",\"files\":[{\"filename\":\"M\\\\A \\\"q\\\"\\\\1.mp3\",\"bitRate\":320,"
      "\"size\":9}]}]");
  Lines log;
  auto folder = fetch("Art", "Alb \"q\"", log);
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  EXPECT_EQ(folder->Quality, 2);
  // The album is logged quoted, with its inner quotes escaped; the folder's path in the line
  // checked next is logged as it is.
  EXPECT_EQ(log.at(0), "[discover] fetch started: \"Alb \\\"q\\\"\" by Art");
  EXPECT_EQ(log.at(4), "[discover] selected folder: M/A \"q\" from v (MP3 320kbps, 1 files)");
  EXPECT_NE(std::find(job.begin(), job.end(), "  Peer: v | Quality: MP3 320kbps | Files: 1"),
            job.end());
}

// The daemon's clock runs 100 times fast, the fetch's waits with it: a poll every 2 s, the
// deadline at 30 s, 15 s for a stopped search to complete.
TEST_F(FetchTest, ASearchIsReadOnceItHasCompletedWhenItsResponsesCome) {
  // Real times are the daemon's divided by 100: 20 ms between polls stand for 2 s, the 300 ms
  // deadline for 30 s and the last 150 ms for 15 s. These values and the speed below have to
  // change together.
  testing::ScopedIntervals scaled{
      loopIntervals{Millis(1), Millis(20), Millis(300), Millis(1), Millis(1), Millis(150)}};
  fake.setSpeed(100);
  const std::string peer = testing::peerSample("slskd-search-responses.json");
  auto list = nlohmann::json::parse(peer);
  // A search completes 15 s after its last response. A response at 5 s ends it at 20 s, inside the
  // 30 s deadline. One at 20 s would end it at 35 s, so it is stopped at 30 s with the response
  // already in hand. One at 40 s comes after the stop and is lost.
  struct Case {
    Millis arrival;  // in the daemon's time
    bool stopped;
    std::string lastState;
    bool found;
  } cases[] = {
      // completes 15 s after its last response, after the deadline: stopped, responses kept
      {Millis(20000), true, "Completed, Cancelled", true},
      // completes on its own before the deadline
      {Millis(5000), false, "Completed, TimedOut", true},
      // arrives after the stop: nothing to read
      {Millis(40000), true, "Completed, Cancelled", false},
  };
  for (const auto& c : cases) {
    std::vector<testing::FakeResponse> answers;
    // Every peer's response is scheduled on its own, at the same moment.
    for (const auto& r : list) answers.push_back({c.arrival, r.dump()});
    fake.setTimedSearch("Radiohead OK Computer", answers);
    // The fake keeps its requests across the cases, so the stops of this case are counted as a
    // difference.
    size_t stopsBefore = fake.requests(Route::StopSearch).size();
    // Without this, the stop line of an earlier case would be found again in the search below.
    job.clear();
    Lines log;
    auto folder = fetch("Radiohead", "OK Computer", log);
    EXPECT_EQ(folder.ok(), c.found) << c.arrival.count();
    EXPECT_EQ(fake.requests(Route::StopSearch).size() - stopsBefore, c.stopped ? 1u : 0u);
    auto stopLine = std::find(job.begin(), job.end(),
                              "Search stopped at the deadline; waiting for it to complete");
    EXPECT_EQ(stopLine != job.end(), c.stopped) << c.arrival.count();
    // Searches from the end, because other job lines follow the final state.
    auto last = std::find_if(job.rbegin(), job.rend(), [](const std::string& l) {
      return l.rfind("Search state: ", 0) == 0;
    });
    ASSERT_NE(last, job.rend());
    EXPECT_EQ(*last, "Search state: " + c.lastState) << c.arrival.count();
    if (c.found) {
      EXPECT_EQ(folder->Files.size(), 3u);
      EXPECT_EQ(job.back(), "Download queued — waiting for completion before import");
    } else {
      EXPECT_EQ(folder.error().text(), "no audio files found for \"OK Computer\" by Radiohead");
    }
    // Clears the queued files of this case. Left in progress, they would be skipped by the daemon
    // when the next case asks for the same folder.
    fake.setTransfers("dreamcatcher42", {});
  }
}

// The daemon answers 201 with the files it queued and those it refused; the download waits only
// for the queued ones, and a fetch whose every file was refused fails.
TEST_F(FetchTest, FilesTheDaemonRefusedAreNamedAndLeftOut) {
  const std::string dir = "@@kxmrp\\Music\\Radiohead\\1997 - OK Computer\\";
  fake.setSearch("Radiohead OK Computer", {"Completed, TimedOut"},
                 testing::peerSample("slskd-search-responses.json"));
  Lines log;

  // One of the three files is refused, so the fetch succeeds with the other two, in their original
  // order.
  fake.refuseFile("dreamcatcher42", dir + "02 - Paranoid Android.flac");
  auto partial = fetch("Radiohead", "OK Computer", log);
  ASSERT_TRUE(partial.ok()) << partial.error().text();
  ASSERT_EQ(partial->Files.size(), 2u);
  EXPECT_EQ(partial->Files[0].Filename, dir + "01 - Airbag.flac");
  EXPECT_EQ(partial->Files[1].Filename, dir + "03 - Subterranean Homesick Alien.flac");
  // The refusal is reported just before the closing line, and names files without their directory
  // to keep the line short.
  EXPECT_EQ(job.at(job.size() - 2), "The peer refused 1 of 3 files: 02 - Paranoid Android.flac");
  EXPECT_EQ(log.at(log.size() - 2), "[discover] download queued: 2 files from dreamcatcher42");

  // The other two are in progress now: the daemon skips them, and refuses the third.
  job.clear();
  auto none = fetch("Radiohead", "OK Computer", log);
  // Files skipped because they are already in progress count as refused too, so nothing is left to
  // wait for and all three names are listed.
  EXPECT_EQ(none.error().text(),
            "the peer refused every file: 01 - Airbag.flac, 02 - Paranoid Android.flac, 03 - "
            "Subterranean Homesick Alien.flac");
  EXPECT_EQ(job.back(),
            "The peer refused 3 of 3 files: 01 - Airbag.flac, 02 - Paranoid Android.flac, 03 - "
            "Subterranean Homesick Alien.flac");
  // The second fetch made a second search, at index 1, and it is deleted although the fetch
  // failed.
  EXPECT_EQ(log.back(), "[discover] deleting slskd search " + fake.createdSearches().at(1));
}

}  // namespace
}  // namespace tw
