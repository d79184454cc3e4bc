/*
 * Runs the cover download against one local fake that plays both MusicBrainz and the Cover Art
 * Archive. The fixture points the service addresses at the fake through environment variables, and
 * a test sets the search answer and the image answers before it calls the code. The tests then
 * compare the requests the fake recorded, the error texts and the files left in a temporary album
 * folder. Answers are shared with the fake's handlers, so they are read and changed under one
 * mutex.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http_client.h"
#include "media/media.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace std::string_literals;
using testing::CaptureStdout;
using testing::FakeServer;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kMbid = "52709206-8816-3c12-9ff6-f957f2f1eecf";  // first of the sample search
// A real signature followed by plain text is enough, since the code under test looks at the first
// bytes and never decodes the image.
const std::string kJpeg = "\xFF\xD8\xFF\xE0 jpeg body";
const std::string kPng = "\x89PNG\r\n\x1A\n png body";

MusicMetadata metadataOf(const std::string& artist, const std::string& title) {
  MusicMetadata md;
  md.Artist = artist;
  md.Album = title;
  return md;
}

std::string sample(const std::string& name) {
  return testing::peerSample(name);
}

// The sample holds several error answers by key; dump() turns the chosen one back into body text.
std::string mbError(const std::string& key) {
  return nlohmann::json::parse(sample("mb-errors.json"))[key].dump();
}

// MusicBrainz and the Cover Art Archive on one fake. The archive answers /release/MBID/front
// with a redirect to /img/NAME (as the real one sends to its storage) or with the image itself.
class CoverServices : public ::testing::Test {
 protected:
  // MusicBrainz is asked at once and a 503 again at once.
  testing::ScopedIntervals fast_{{.musicBrainzPage = Millis(1), .musicBrainzRetry = Millis(1)}};
  // One value describes a whole image request: with a location the archive redirects and the
  // status and body are served at the redirect target, without one they are served at once.
  struct Answer {
    int status = 200;
    std::string location;  // redirect target path, or empty
    std::string body;
    std::string contentType = "image/jpeg";
    bool breakOff = false;  // announce more than is sent, then close
  };

  // The handlers run on the fake's side while the test body may change the answers, hence the lock
  // in each.
  void SetUp() override {
    auto& s = fake_.server();
    s.Get("/ws/2/release/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = mbStatus_;
      res.set_content(mbBody_, "application/json");
    });
    s.Get(R"(/release/([^/]+)/front)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // An id without a prepared answer gets a default one here: status 200 with an empty body.
      const Answer& a = answers_[req.matches[1]];
      if (!a.location.empty()) {
        res.status = 307;
        // The redirect is absolute, built from the fake's own URL, so the client comes back to the
        // same server.
        res.set_header("Location", fake_.url() + a.location);
        return;
      }
      serve(a, res);
    });
    s.Get(R"(/img/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      for (const auto& [mbid, a] : answers_) {
        // Looks the answer up by its location, so the status set for an id is what the redirect
        // target returns. That is how a 404 after a good redirect is made.
        if (a.location == "/img/" + req.matches[1].str()) return serve(a, res);
      }
      res.status = 404;
    });
    fake_.start();
    mbUrl_ = std::make_unique<ScopedEnv>("MUSICBRAINZ_URL", fake_.url());
    caaUrl_ = std::make_unique<ScopedEnv>("COVERART_URL", fake_.url());
    contact_ = std::make_unique<ScopedEnv>("MUSICBRAINZ_CONTACT", "mailto:test@example.org");
  }

  // Sends the answer whole, or with breakOff promises a hundred times the body: for the 14 bytes
  // of kJpeg a length of 1400 is announced, 14 are sent, and the next call ends the transfer.
  static void serve(const Answer& a, httplib::Response& res) {
    res.status = a.status;
    if (!a.breakOff) return res.set_content(a.body, a.contentType);
    std::string body = a.body;
    res.set_content_provider(body.size() * 100, a.contentType,
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               // Returning false at any later offset cancels the response, which
                               // the client sees as a short body.
                               if (offset > 0) return false;
                               sink.write(body.data(), body.size());
                               return true;
                             });
  }

  void answer(const std::string& mbid, Answer a) {
    std::lock_guard lock(mu_);
    answers_[mbid] = std::move(a);
  }
  void search(int status, std::string body) {
    std::lock_guard lock(mu_);
    mbStatus_ = status;
    mbBody_ = std::move(body);
  }

  // The cover files in the folder, hidden ones included.
  static std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be listed gives an empty list, the same as an empty folder.
    if (auto entries = listDir(dir); entries.ok())
      for (const auto& e : *entries) names.push_back(e.name);
    return names;
  }

  FakeServer fake_;
  std::mutex mu_;
  int mbStatus_ = 200;
  // The default search succeeds, so a test that cares only about the image sets just that answer.
  std::string mbBody_ = sample("mb-release-search.json");
  std::map<std::string, Answer> answers_;
  // Declared after the fake and therefore destroyed before it.
  std::unique_ptr<ScopedEnv> mbUrl_, caaUrl_, contact_;
};

TEST_F(CoverServices, DownloadsTheFrontCoverOfTheBestMatch) {
  // The address says PNG while the bytes are JPEG: the address wins, so the file becomes cover.png
  // with its bytes unchanged.
  answer(kMbid, {200, "/img/mbid-1.PNG", kJpeg});
  TempDir album;
  CaptureStdout out;
  ASSERT_FALSE(DownloadCoverArt(album.path(), metadataOf("Radiohead", "OK Computer")));
  EXPECT_EQ(out.text(), "→ Downloaded cover art: cover.png\n");
  EXPECT_EQ(filesIn(album.path()), std::vector<std::string>{"cover.png"});
  EXPECT_EQ(testing::readFile(album / "cover.png"), kJpeg);
  struct stat st;
  ASSERT_EQ(::stat((album / "cover.png").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto reqs = fake_.requests();
  // One search, one archive request and one for the redirect target.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target,
            "/ws/2/release/?query=release%3A%22OK+Computer%22+AND+artist%3A%22Radiohead%22"
            "&fmt=json&limit=1");
  EXPECT_EQ(reqs[0].headers.find("User-Agent")->second, "tarnwick/1.0 (mailto:test@example.org)");
  EXPECT_EQ(reqs[1].target, "/release/" + kMbid + "/front");
  auto ua = reqs[1].headers.find("User-Agent");
  // The program's own User-Agent is meant for MusicBrainz; the archive may see no such header or
  // one that does not name the program.
  EXPECT_TRUE(ua == reqs[1].headers.end() || ua->second.find("tarnwick") == std::string::npos);
  EXPECT_EQ(reqs[2].path, "/img/mbid-1.PNG");
}

TEST_F(CoverServices, ExtensionFromTheFinalAddressThenThePngSignature) {
  struct Case {
    const char* mbid;
    Answer answer;
    const char* ext;
  } cases[] = {
      {"redirect-to-png", {200, "/img/a.PNG", kJpeg}, "png"},
      {"png-at-jpg", {200, "/img/b.jpg", kPng}, "png"},
      {"png-direct", {200, "", kPng, "image/jpeg"}, "png"},
      {"gif", {200, "", "GIF89a\x01\0\x01\0"s, "image/png"}, "jpg"},
      {"webp", {200, "/img/c.webp", "RIFF\x10\0\0\0WEBPVP8 "s}, "jpg"},
  };
  for (const auto& c : cases) {
    // Each case has an id of its own, so one answer cannot stand in for another.
    answer(c.mbid, c.answer);
    auto got = fetchCoverArtArchiveFront(c.mbid);
    ASSERT_TRUE(got.ok()) << c.mbid << ": " << got.error().text();
    EXPECT_EQ(got->ext, c.ext) << c.mbid;
    EXPECT_EQ(got->bytes, c.answer.body) << c.mbid;
  }
}

// In the query a quote inside a name is sent as %5C%22, a backslash and the quote. The message
// shows the names through quoteQ, so the quotes and the backslash in it are escaped as well.
TEST_F(CoverServices, QuotesAreEscapedInTheQueryButNotInTheMessage) {
  search(200, mbError("empty_search"));
  TempDir album;
  Error err = DownloadCoverArt(album.path(), metadataOf("The \"B\" \\", "Say \"Hi\""));
  EXPECT_EQ(err.text(),
            "MusicBrainz release search failed: no MusicBrainz release found for "
            "\"Say \\\"Hi\\\"\" by \"The \\\"B\\\" \\\\\"");
  auto reqs = fake_.requests();
  // A search without a result ends the run before the archive is asked.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query,
            "query=release%3A%22Say+%5C%22Hi%5C%22%22+AND+artist%3A%22The+%5C%22B%5C%22+%5C%22"
            "&fmt=json&limit=1");
}

TEST_F(CoverServices, FailuresAreWrappedAndLeaveNoFile) {
  // The oversized search answer is valid JSON behind leading spaces, so only its size can make it
  // fail. The oversized image passes its limit by the 14 bytes of kJpeg.
  struct Case {
    const char* name;
    int mbStatus;
    std::string mbBody;
    Answer cover;
    std::string error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"rate limited",
       503,
       mbError("503_rate_limited"),
       {},
       "MusicBrainz release search failed: MusicBrainz returned status 503"},
      {"not json", 200, "<html>", {}, "MusicBrainz release search failed: ..."},
      {"no cover art",
       200,
       sample("mb-release-search.json"),
       {404, "", "Not Found", "text/html"},
       "Cover Art Archive fetch failed: Cover Art Archive returned status 404 for MBID " + kMbid},
      {"404 after the redirect",
       200,
       sample("mb-release-search.json"),
       {404, "/img/gone.jpg", "gone", "text/html"},
       "Cover Art Archive fetch failed: Cover Art Archive returned status 404 for MBID " + kMbid},
      {"transfer broken off",
       200,
       sample("mb-release-search.json"),
       {200, "", kJpeg, "image/jpeg", true},
       "Cover Art Archive fetch failed: ..."},
      {"search answer past its bound",
       200,
       std::string(kJsonAnswerLimit, ' ') + sample("mb-release-search.json"),
       {},
       "MusicBrainz release search failed: GET " + fake_.url() + "/ws/2/release/?query=..."},
      {"image past its bound",
       200,
       sample("mb-release-search.json"),
       {200, "", kJpeg + std::string(kImageAnswerLimit, '\0')},
       "Cover Art Archive fetch failed: GET " + fake_.url() + "/release/" + kMbid +
           "/front: answer larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    // The fixture lives through the whole loop, so both answers are set again for each case.
    search(c.mbStatus, c.mbBody);
    answer(kMbid, c.cover);
    TempDir album;
    std::string text =
        DownloadCoverArt(album.path(), metadataOf("Radiohead", "OK Computer")).text();
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
      std::string start = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(text.substr(0, start.size()), start) << c.name;
      // Beyond the fixed start some detail has to follow, whose wording comes from elsewhere and
      // is not pinned down.
      EXPECT_GT(text.size(), start.size()) << c.name;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
    // Hidden names count too, so a temporary file left behind would show up here.
    EXPECT_TRUE(filesIn(album.path()).empty()) << c.name;
  }
}

TEST_F(CoverServices, WriteFailureNamesTheCoverFile) {
  answer(kMbid, {200, "", kJpeg});
  TempDir root;
  // The search and the fetch succeed and only the write fails, because the album folder does not
  // exist.
  Error err = DownloadCoverArt(root / "gone", metadataOf("Radiohead", "OK Computer"));
  EXPECT_EQ(err.text(),
            "writing cover image: open " + root / "gone/cover.jpg" + ": no such file or directory");

  // A link holding the name is no cover (the search found none), and it is not the step's to
  // replace or to write through.
  testing::writeFile(root / "outside.txt", "kept");
  TempDir album;
  ASSERT_EQ(::symlink((root / "outside.txt").c_str(), (album / "cover.jpg").c_str()), 0);
  err = DownloadCoverArt(album.path(), metadataOf("Radiohead", "OK Computer"));
  EXPECT_EQ(err.text(), "writing cover image: " + album / "cover.jpg" + " is not a regular file");
  EXPECT_EQ(filesIn(album.path()), std::vector<std::string>{"cover.jpg"});
  EXPECT_EQ(testing::readFile(root / "outside.txt"), "kept");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat((album / "cover.jpg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace tw
