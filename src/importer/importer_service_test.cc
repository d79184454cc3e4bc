// The batch import end to end: the real service on its port, started with temporary import and
// library folders, the real tools on generated audio, and fake web services on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "importer/test_helpers.h"
#include "testing/service_process.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace tw::testing;

TEST(ImporterService, RunImportsThroughThePageWithTheRealTools) {
  ASSERT_FALSE(serviceClient().Get("/")) << "something already listens on port 8080";

  TempDir tmp;
  const std::string importDir = tmp / "import";
  const std::string libraryDir = tmp / "library";
  makeDirs(libraryDir);
  const std::map<std::string, std::string> tags{
      {"artist", "Artist A"}, {"album", "Good Album"}, {"date", "2024"}};
  auto tagged = [&](std::string title, std::string track) {
    auto t = tags;
    t["title"] = title;
    t["track"] = track;
    return t;
  };
  makeAudio(importDir + "/Good Album/01 Sung.flac", Audio::Flac16_44, tagged("Sung", "1"));
  makeAudio(importDir + "/Good Album/02 Quiet.mp3", Audio::Mp3_320, tagged("Quiet", "2"));
  makeImage(importDir + "/Good Album/cover.jpg", 32);
  makeAudio(importDir + "/No Tags/01 Mystery.flac", Audio::Flac16_44, {{"title", "Mystery"}});
  makeAudio(importDir + "/loose.mp3", Audio::Mp3_320,
            {{"artist", "Other"}, {"album", "Loose Album"}, {"title", "Alone"}, {"date", "2023"}});

  // MusicBrainz knows no release and no recording; LRCLIB has synced lyrics for "Sung" only.
  FakeServer services;
  auto& s = services.server();
  s.Get("/api/get", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("track_name") == "Sung") {
      res.set_content(R"({"syncedLyrics":"[00:00.50] sung\n","plainLyrics":"sung"})",
                      "application/json");
      return;
    }
    res.status = 404;
    res.set_content(R"({"message":"Failed to find specified track","name":"TrackNotFound"})",
                    "application/json");
  });
  s.Get("/ws/2/release/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"count":0,"releases":[]})", "application/json");
  });
  s.Get("/ws/2/recording/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"count":0,"recordings":[]})", "application/json");
  });
  services.start();

  // The real beets, pointed at a MusicBrainz that refuses connections, so it skips every album.
  const std::string beetsDir = tmp / "beets";
  testing::writeOfflineBeetsConfig(beetsDir);
  const char* path = std::getenv("PATH");
  const std::string consoleFile = tmp / "console.txt";
  ServiceProcess service({{"IMPORT_DIR", importDir},
                          {"LIBRARY_DIR", libraryDir},
                          {"BEETSDIR", beetsDir},
                          {"MUSICBRAINZ_URL", services.url()},
                          {"COVERART_URL", services.url()},
                          {"LRCLIB_URL", services.url()},
                          {"PATH", sourceDir() + "/tools:" + (path ? path : "/usr/bin:/bin")}},
                         consoleFile, tmp / "log.txt");
  ASSERT_TRUE(waitFor([&] { return service.alive() && serviceClient().Get("/"); }, 15))
      << testing::readFile(tmp / "log.txt");

  auto wrongMethod = serviceClient().Get("/run");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
  EXPECT_EQ(wrongMethod->body, "POST only\n");
  EXPECT_EQ(wrongMethod->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto posted = serviceClient().Post("/run");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 303);
  EXPECT_EQ(posted->get_header_value("Location"), "/");
  EXPECT_EQ(posted->body, "");

  std::string page;
  ASSERT_TRUE(waitFor(
      [&] {
        auto res = serviceClient().Get("/");
        if (!res) return false;
        page = res->body;
        return page.find("Last Run") != std::string::npos &&
               page.find("Importer Running") == std::string::npos;
      },
      120))
      << testing::readFile(consoleFile);

  const std::string console = testing::readFile(consoleFile);
  const std::string good = importDir + "/Good Album";
  EXPECT_TRUE(printedInOrder(
      console, {"=== Starting Import ===",
                "",
                "===== Album: Good Album =====",
                "→ Cleaning album tags:",
                "→ Tagging album metadata:",
                "→ Fetching synced lyrics from LRCLIB:",
                "→ Applying ReplayGain to album: " + good,
                "→ Downloading cover art for album: " + good,
                "→ Embedding cover art for album: " + good,
                "→ Moving tracks into library for album: " + good,
                "→ Moving lyrics into library for album: " + good,
                "→ Moving album cover into library for album: " + good,
                "",
                "===== Album: Loose Album =====",
                "Cover art download failed: *",
                "",
                "===== Album: No Tags =====",
                "Metadata failed, skipping album: metadata lookup failed: no MusicBrainz match",
                "",
                "=== Import Complete ==="}));

  const std::string goodDir = "Artist A/[2024] Good Album [FLAC-16bit-44.1kHz]";
  EXPECT_THAT(
      filesUnder(libraryDir),
      ElementsAre(goodDir + "/01 Sung.flac", goodDir + "/01 Sung.lrc", goodDir + "/02 Quiet.mp3",
                  goodDir + "/cover.jpg", "Other/[2023] Loose Album [MP3-320kbps]/loose.mp3"));
  EXPECT_THAT(filesUnder(importDir), ElementsAre("No Tags/01 Mystery.flac"));
  const std::string flac = libraryDir + "/" + goodDir + "/01 Sung.flac";
  EXPECT_THAT(sh("metaflac --list --block-type=PICTURE '" + flac + "'"),
              HasSubstr("Cover (front)"));
  EXPECT_THAT(sh("metaflac --show-tag=REPLAYGAIN_ALBUM_GAIN '" + flac + "'"),
              HasSubstr("REPLAYGAIN_ALBUM_GAIN="));
  EXPECT_EQ(testing::readFile(libraryDir + "/" + goodDir + "/01 Sung.lrc"), "[00:00.50] sung\n");

  // The report, album by album in processing order.
  auto good_at = page.find("Good Album");
  auto loose_at = page.find("Loose Album");
  auto failed_at = page.find("No Tags");
  ASSERT_NE(good_at, std::string::npos) << page;
  EXPECT_LT(good_at, loose_at);
  EXPECT_LT(loose_at, failed_at);
  const std::string goodCard = page.substr(good_at, loose_at - good_at);
  const std::string failedCard = page.substr(failed_at);
  EXPECT_THAT(goodCard, HasSubstr("✓ ok"));
  EXPECT_THAT(goodCard, HasSubstr("file tags"));
  EXPECT_THAT(goodCard, HasSubstr("Embedded"));
  EXPECT_THAT(goodCard, HasSubstr("cover.jpg"));
  EXPECT_THAT(goodCard, Not(HasSubstr("skipped")));
  EXPECT_THAT(page.substr(loose_at, failed_at - loose_at), HasSubstr("Not found"));
  EXPECT_THAT(failedCard, HasSubstr("failed at TagMetadata"));
  EXPECT_THAT(failedCard, HasSubstr("metadata lookup failed: no MusicBrainz match"));
  EXPECT_THAT(failedCard, HasSubstr("– skipped"));
}

}  // namespace
}  // namespace tw
