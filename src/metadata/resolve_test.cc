#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "metadata/metadata.h"
#include "testing/testing.h"

namespace tw {
namespace {

using nlohmann::json;
using testing::Audio;
using testing::CaptureStdout;
using testing::FakeBin;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

json recordingSample() { return json::parse(testing::peerSample("mb-recording-search.json")); }

// The sample with a credit on its first release (which the service leaves out when it equals the
// recording's).
json creditedSample() {
  json j = recordingSample();
  // The nested braces build an array holding one object, [{"name": "Radiohead"}].
  j["recordings"][0]["releases"][0]["artist-credit"] = json::array({{{"name", "Radiohead"}}});
  return j;
}

// Neither the first release nor the recording carries a credit.
json uncreditedSample() {
  json j = recordingSample();
  // The plain sample already has no credit on its first release, so removing the recording's
  // leaves none at all.
  j["recordings"][0].erase("artist-credit");
  return j;
}

// A MusicBrainz stand-in answering every recording search with the current body and status.
class FakeMusicBrainz {
 public:
  // The handler captures this, so the object has to stay where it was built. The variable is set
  // last, when the server is already running.
  FakeMusicBrainz() {
    fake_.server().Get("/ws/2/recording/", [this](const httplib::Request& req,
                                                  httplib::Response& res) { serve(req, res); });
    fake_.start();
    url_ = std::make_unique<ScopedEnv>("MUSICBRAINZ_URL", fake_.url());
  }
  // The body given here is served only while the queue is empty, because serve() overwrites body_
  // from the queue. The status goes back to 200 unless one is passed.
  void answer(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  // These bodies one after another, then the last for good.
  void answers(std::vector<std::string> bodies) {
    // The status stays as it was; only the bodies are queued.
    std::lock_guard lock(mu_);
    queue_ = std::move(bodies);
  }
  // Returns a copy made under the lock, since the server's thread may append while the test reads.
  std::vector<testing::RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Recorded here: the server's own record is made only after the answer has gone out.
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    testing::RecordedRequest r;
    r.target = req.target;
    // Keeps what follows the "?". Without one, find gives npos, and npos + 1 wraps to 0, so the
    // whole target is kept.
    r.query = req.target.substr(req.target.find('?') + 1);
    r.headers = req.headers;
    requests_.push_back(r);
    if (!queue_.empty()) {
      body_ = queue_.front();
      // The last body is never erased. With A and B queued, the first request gets A, and the
      // second and later ones get B.
      if (queue_.size() > 1) queue_.erase(queue_.begin());
    }
    res.status = status_;
    res.set_content(body_, "application/json");
  }

  // Cuts the waits between pages and between retries to a millisecond, so tests that trigger
  // retries stay quick.
  testing::ScopedIntervals fast_{{.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)}};
  mutable std::mutex mu_;
  std::vector<testing::RecordedRequest> requests_;
  std::string body_ = "{}";
  std::vector<std::string> queue_;
  int status_ = 200;
  // Declared after the mutex, the records and the queue, so it is destroyed before them and a
  // handler still running finds them alive. url_ comes later still and goes first.
  FakeServer fake_;
  std::unique_ptr<ScopedEnv> url_;
};

TEST(FetchMusicBrainzInfo, RecordFromFirstRecordingAndRelease) {
  FakeMusicBrainz mb;
  mb.answer(creditedSample().dump());
  CaptureStdout out;
  auto md = fetchMusicBrainzInfo("/music/Album/01 - Airbag.flac");
  ASSERT_TRUE(md.ok()) << md.error().text();
  EXPECT_EQ(md->Artist, "Radiohead");
  EXPECT_EQ(md->Album, "OK Computer");
  EXPECT_EQ(md->Title, "Airbag");
  EXPECT_EQ(md->Year, "1997");
  EXPECT_EQ(md->Date, "");
  // Empty at this level: the quality comes from the audio file, and getAlbumMetadata fills it in
  // even when MusicBrainz supplied the names.
  EXPECT_EQ(md->Quality, "");
  EXPECT_EQ(out.text(), "→ Fallback: querying MusicBrainz: /music/Album/01 - Airbag.flac\n");
  auto reqs = mb.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Decoded, the query is recording:"01 - Airbag": the file name without folder and extension, its
  // track number kept.
  EXPECT_EQ(reqs[0].target, "/ws/2/recording/?query=recording%3A%2201+-+Airbag%22&fmt=json");
  // The request goes out through curl, which is why a refused connection is reported further down
  // as an exit status.
  EXPECT_THAT(reqs[0].headers.find("User-Agent")->second, HasSubstr("curl/"));
}

TEST(FetchMusicBrainzInfo, ReleaseWithoutCreditTakesTheRecordingsArtist) {
  FakeMusicBrainz mb;
  mb.answer(recordingSample().dump());  // as the service sends it for a single artist
  auto md = fetchMusicBrainzInfo("/music/Album/01 - Airbag.flac");
  ASSERT_TRUE(md.ok()) << md.error().text();
  EXPECT_EQ(md->Artist, "Radiohead");
  EXPECT_EQ(md->Album, "OK Computer");
}

TEST(FetchMusicBrainzInfo, StemIsQuoted) {
  FakeMusicBrainz mb;
  // Quotes and backslashes in the stem get a backslash before the URL encoding, so "Hi" with its
  // quotes becomes %5C%22Hi%5C%22. Only the last extension is dropped: track.one.mp3 is searched
  // as track.one, and the dot in the folder A.B plays no part.
  struct Case {
    const char* file;
    const char* query;
  } cases[] = {
      {"/m/A/Say \"Hi\" \\ now.flac", "query=recording%3A%22Say+%5C%22Hi%5C%22+%5C%5C+now%22"},
      {"/m/A.B/track.one.mp3", "query=recording%3A%22track.one%22"},
      {"noext", "query=recording%3A%22noext%22"},
      {"/m/A/Tōkyō & co.flac", "query=recording%3A%22T%C5%8Dky%C5%8D+%26+co%22"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(fetchMusicBrainzInfo(c.file).ok());
    EXPECT_EQ(mb.requests().back().query, std::string(c.query) + "&fmt=json") << c.file;
  }
}

TEST(FetchMusicBrainzInfo, Year) {
  FakeMusicBrainz mb;
  // The dates are json values so that null can stand beside strings. A missing or empty date
  // leaves the year empty without failing the lookup.
  for (auto [date, year] : std::vector<std::pair<json, std::string>>{
           {"1999-03-01", "1999"}, {"", ""}, {"2001", "2001"}, {nullptr, ""}}) {
    json j = creditedSample();
    j["recordings"][0]["first-release-date"] = date;
    mb.answer(j.dump());
    auto md = fetchMusicBrainzInfo("/m/x.flac");
    ASSERT_TRUE(md.ok()) << md.error().text();
    EXPECT_EQ(md->Year, year) << date;
  }
}

TEST(FetchMusicBrainzInfo, Failures) {
  FakeMusicBrainz mb;
  json noRelease = creditedSample();
  noRelease["recordings"][0]["releases"] = json::array();
  struct Case {
    std::string body;
    const char* error;  // null when a record comes back
    int status = 200;
  } cases[] = {
      {"{\"count\":0,\"recordings\":[]}", "no MusicBrainz match"},
      // curl reports no status: the rate-limit answer is asked three times, then read like any
      // other
      {"{\"error\":\"Your requests are exceeding the allowable rate limit.\"}",
       "no MusicBrainz match", 503},
      {creditedSample().dump(), nullptr, 503},
      {"{}", "no MusicBrainz match"},
      {noRelease.dump(), "no MusicBrainz match"},
      {uncreditedSample().dump(), "no MusicBrainz match"},  // neither release nor recording
      {"<html><body>Bad Gateway</body></html>", "invalid JSON at byte 1 ('<')"},
      {"", "empty document, no JSON value"},
      {"{\"recordings\": [", "JSON cut short after 16 bytes"},
  };
  for (const auto& c : cases) {
    mb.answer(c.body, c.status);
    auto md = fetchMusicBrainzInfo("/m/x.flac");
    if (!c.error) {
      EXPECT_TRUE(md.ok()) << c.body;
      continue;
    }
    ASSERT_FALSE(md.ok()) << c.body;
    EXPECT_EQ(md.error().text(), c.error) << c.body;
  }

  // Nine cases make eleven requests: the rate-limit answer is asked three times, which adds two,
  // and each other case is asked once.
  EXPECT_EQ(mb.requests().size(), std::size(cases) + 2);

  ScopedEnv refused("MUSICBRAINZ_URL", "http://127.0.0.1:" + std::to_string(testing::closedPort()));
  CaptureStdout out;
  auto md = fetchMusicBrainzInfo("/m/x.flac");
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().text(), "exit status 7");
  EXPECT_EQ(out.text(), "→ Fallback: querying MusicBrainz: /m/x.flac\n");
}

// Both answers carry status 200, so it is the text of the body that causes the second request.
TEST(FetchMusicBrainzInfo, TheRateLimitAnswerIsAskedAgain) {
  FakeMusicBrainz mb;
  mb.answers(
      {"{\"error\":\"Your requests are exceeding the allowable rate limit. Please see "
       "http://wiki.musicbrainz.org/XMLWebService for more information.\"}",
       creditedSample().dump()});
  auto md = fetchMusicBrainzInfo("/m/01 - Airbag.flac");
  ASSERT_TRUE(md.ok()) << md.error().text();
  EXPECT_EQ(md->Artist, "Radiohead");
  EXPECT_EQ(mb.requests().size(), 2u);
}

// The members are initialised in this order, and the later ones need the path of tmp. TMPDIR
// points into the same folder, so temporary files made by way of it land there too.
class GetAlbumMetadata : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  std::string album = tmp / "Album";
  std::string track = album + "/01 - Airbag.flac";
};

TEST_F(GetAlbumMetadata, Sources) {
  testing::makeAudio(track, Audio::Flac16_44,
                     {{"artist", "Tag Artist"}, {"album", "Tag Album"}, {"title", "T"}});
  FakeBin bin;
  struct Case {
    int beetStatus;
    const char* source;
    const char* console;
  } cases[] = {
      {0, "beets", ""},
      {1, "file_tags",
       "Beets tagging failed; fallback to manual MusicBrainz lookup: exit status 1\n"},
  };
  for (const auto& c : cases) {
    // Replaces the fake beet for this round. Its exit status decides the source, while the record
    // is the same both times, since it is read from the file's own tags.
    bin.recorder("beet", c.beetStatus);
    CaptureStdout out;
    auto r = getAlbumMetadata(album, track, "");
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_TRUE(r.metadata);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.metadata->Artist, "Tag Artist");
    EXPECT_EQ(r.metadata->Album, "Tag Album");
    EXPECT_EQ(r.metadata->Title, "T");
    EXPECT_EQ(r.metadata->Quality, "FLAC-16bit-44.1kHz");
    // The whole output is compared, so a MusicBrainz query would show up as an extra line; artist
    // and album are both tagged, and none is made.
    EXPECT_EQ(out.text(), "→ Tagging track with beets: " + track +
                              "\n→ Tagging with beets: " + album + "\n" + c.console);
  }
}

TEST_F(GetAlbumMetadata, MusicBrainzWhenTagsFallShort) {
  // The album tag is left out, which is enough to send the lookup to MusicBrainz although beet
  // itself succeeds.
  testing::makeAudio(track, Audio::Flac16_44, {{"artist", "Tag Artist"}, {"title", "T"}});
  FakeBin bin;
  bin.recorder("beet");
  FakeMusicBrainz mb;
  mb.answer(creditedSample().dump());
  CaptureStdout out;
  auto r = getAlbumMetadata(album, track, "3f8a1b2c-0000-4000-8000-000000000001");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.source, "musicbrainz");
  EXPECT_EQ(r.metadata->Artist, "Radiohead");
  EXPECT_EQ(r.metadata->Album, "OK Computer");
  EXPECT_EQ(r.metadata->Quality, "FLAC-16bit-44.1kHz");
  EXPECT_EQ(out.text(), "→ Tagging track with beets: " + track +
                            "\n→ Tagging with beets: " + album +
                            "\n→ Missing tags, attempting MusicBrainz manual lookup...\n"
                            "→ Fallback: querying MusicBrainz: " +
                            track + "\n");
  // The release id given by the caller is handed on to beet as its sixth argument.
  EXPECT_EQ(bin.calls("beet")[0][5], "3f8a1b2c-0000-4000-8000-000000000001");

  // With no such file there are no tags to use, and MusicBrainz now has no match either, so the
  // last source fails and its reason is wrapped in the error.
  mb.answer("{\"recordings\":[]}");
  r = getAlbumMetadata(album, album + "/missing.flac", "");
  EXPECT_EQ(r.err.text(), "metadata lookup failed: no MusicBrainz match");
  EXPECT_FALSE(r.metadata);
  EXPECT_EQ(r.source, "");
}

// The real beets, kept offline: its MusicBrainz host is a closed local port, so it skips the
// album at once and the track's own tags are used.
TEST_F(GetAlbumMetadata, RealBeetsOfflineFallsBackToFileTags) {
  // There is no title here, and the file's tags still suffice: artist and album are what count.
  testing::makeAudio(track, Audio::Flac16_44, {{"artist", "Test Artist"}, {"album", "Test Album"}});
  std::string beetsDir = tmp / "beets";
  testing::writeOfflineBeetsConfig(beetsDir);
  ScopedEnv beetsdir("BEETSDIR", beetsDir);
  CaptureStdout out;
  auto r = getAlbumMetadata(album, track, "");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.source, "file_tags");
  EXPECT_EQ(r.metadata->Artist, "Test Artist");
  EXPECT_THAT(out.text(), HasSubstr("Beets tagging failed; fallback to manual MusicBrainz lookup: "
                                    "beets skipped album (no confident match found)\n"));
}

}  // namespace
}  // namespace tw
