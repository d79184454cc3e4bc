// The batch import end to end: the real service on its port, started with temporary import and
// library folders, the real tools on generated audio, and fake web services on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.h"
#include "testing/import_helpers.h"
#include "testing/service_process.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace tw::testing;

// MusicBrainz knows no release and no recording; LRCLIB has synced lyrics for "Sung" only.
void serveFakes(FakeServer& services) {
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
}

// The service's settings: the real beets, pointed at a MusicBrainz that refuses connections (so
// it skips every album), and the rsgain stand-in where no rsgain is installed.
std::map<std::string, std::string> serviceEnv(const TempDir& tmp, const std::string& importDir,
                                              const std::string& libraryDir,
                                              const FakeServer& services) {
  const std::string beetsDir = tmp / "beets";
  testing::writeOfflineBeetsConfig(beetsDir);
  const char* path = std::getenv("PATH");
  return {{"IMPORT_DIR", importDir},
          {"LIBRARY_DIR", libraryDir},
          {"BEETSDIR", beetsDir},
          {"MUSICBRAINZ_URL", services.url()},
          {"COVERART_URL", services.url()},
          {"LRCLIB_URL", services.url()},
          {"PATH", sourceDir() + "/tools:" + (path ? path : "/usr/bin:/bin")}};
}

// Waits for the page to show a finished run; returns the page.
std::string waitForReport(const std::string& consoleFile) {
  std::string page;
  EXPECT_TRUE(waitFor(
      [&] {
        auto res = serviceClient().Get("/");
        if (!res) return false;
        page = res->body;
        return page.find("Last Run") != std::string::npos &&
               page.find("Importer Running") == std::string::npos;
      },
      120))
      << testing::readFile(consoleFile);
  return page;
}

// Presses Run and waits for the report.
std::string runThroughThePage(const std::string& consoleFile) {
  auto posted = serviceClient().Post("/run");
  EXPECT_TRUE(posted && posted->status == 303);
  return waitForReport(consoleFile);
}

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

  FakeServer services;
  serveFakes(services);
  ServiceProcess service(serviceEnv(tmp, importDir, libraryDir, services), tmp / "console.txt",
                         tmp / "log.txt");
  const std::string consoleFile = tmp / "console.txt";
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
  const std::string page = waitForReport(consoleFile);
  ASSERT_NE(page.find("Last Run"), std::string::npos);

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

// The import folder as a hostile file set lays it out. Nothing outside the import folder and the
// library is read into or written by the run, every loose track that cannot be clustered stays
// with its line, a FIFO holds up no tool, and a name that is not UTF-8 leaves the page UTF-8.
TEST(ImporterService, HostileFilesTouchNothingOutsideAndTheRunEnds) {
  ASSERT_FALSE(serviceClient().Get("/")) << "something already listens on port 8080";

  TempDir tmp, outside;
  const std::string importDir = tmp / "import";
  const std::string libraryDir = tmp / "library";
  makeDirs(libraryDir);
  auto tags = [](std::string album, std::string title) {
    return std::map<std::string, std::string>{
        {"artist", "Artist " + album}, {"album", album}, {"title", title}, {"date", "2024"}};
  };
  makeAudio(outside / "victim.flac", Audio::Flac16_44, tags("Victim", "Victim"));
  sh("metaflac --set-tag=DESCRIPTION=kept '" + outside / "victim.flac" + "'");
  writeFile(outside / "secret.txt", "not for the library\n");
  makeDirs(outside / "dir");
  const std::string victim = testing::readFile(outside / "victim.flac");

  // Links inside album folders: a track, and the cover of an album of MP3s.
  makeAudio(importDir + "/b2/01.flac", Audio::Flac16_44, tags("B2", "One"));
  ASSERT_EQ(::symlink((outside / "victim.flac").c_str(), (importDir + "/b2/02.flac").c_str()), 0);
  makeAudio(importDir + "/m/01.mp3", Audio::Mp3_128, tags("M", "One"));
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (importDir + "/m/cover.jpg").c_str()), 0);
  // A FIFO beside a track: beets, ffprobe and metaflac would each wait on it for ever.
  makeAudio(importDir + "/f/01.flac", Audio::Flac16_44, tags("F", "One"));
  ASSERT_EQ(::mkfifo((importDir + "/f/00.flac").c_str(), 0644), 0);
  // Loose tracks: one whose album folder is a link out, one whose name is taken in its album
  // folder, one that is no audio at all.
  ASSERT_EQ(::symlink((outside / "dir").c_str(), (importDir + "/evil").c_str()), 0);
  makeAudio(importDir + "/e.flac", Audio::Flac16_44, tags("evil", "Out"));
  makeAudio(importDir + "/X/01.flac", Audio::Flac16_44, tags("X", "Kept"));
  makeAudio(importDir + "/01.flac", Audio::Flac16_44, tags("X", "Loose"), 0.7);
  writeFile(importDir + "/Thumbs.mp3", "not audio\n");
  // A folder name in Latin-1.
  makeAudio(importDir + "/Caf\xe9/01.flac", Audio::Flac16_44, tags("Cafe", "One"));

  FakeServer services;
  serveFakes(services);
  const std::string consoleFile = tmp / "console.txt";
  ServiceProcess service(serviceEnv(tmp, importDir, libraryDir, services), consoleFile,
                         tmp / "log.txt");
  ASSERT_TRUE(waitFor([&] { return service.alive() && serviceClient().Get("/"); }, 15))
      << testing::readFile(tmp / "log.txt");
  const std::string page = runThroughThePage(consoleFile);
  const std::string console = testing::readFile(consoleFile);

  // Outside: byte for byte as it was.
  EXPECT_TRUE(testing::readFile(outside / "victim.flac") == victim);
  EXPECT_EQ(testing::readFile(outside / "secret.txt"), "not for the library\n");
  EXPECT_THAT(filesUnder(outside.path()), ElementsAre("secret.txt", "victim.flac"));
  // The library holds regular files only, none of them the secret.
  for (const auto& f : filesUnder(libraryDir)) {
    struct stat st {};
    ASSERT_EQ(::lstat((libraryDir + "/" + f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(testing::readFile(libraryDir + "/" + f).find("not for the library"),
              std::string::npos)
        << f;
  }
  // Every odd entry stays where it was (links listed as links), and so does every loose track
  // that could not be moved.
  EXPECT_EQ(
      sh("cd '" + importDir + "' && find . ! -type d -printf '%y %P\\n' | LC_ALL=C sort"),
      "f 01.flac\nf Thumbs.mp3\nf e.flac\nl b2/02.flac\nl evil\nl m/cover.jpg\np f/00.flac\n");
  // The album's own track went into the library, not the loose one of the same name.
  EXPECT_THAT(sh("metaflac --show-tag=TITLE '" + libraryDir +
                 "/Artist X/[2024] X [FLAC-16bit-44.1kHz]/01.flac'"),
              HasSubstr("=Kept"));
  EXPECT_THAT(filesUnder(libraryDir),
              ElementsAre("Artist B2/[2024] B2 [FLAC-16bit-44.1kHz]/01.flac",
                          "Artist Cafe/[2024] Cafe [FLAC-16bit-44.1kHz]/01.flac",
                          "Artist F/[2024] F [FLAC-16bit-44.1kHz]/01.flac",
                          "Artist M/[2024] M [MP3-128kbps]/01.mp3",
                          "Artist X/[2024] X [FLAC-16bit-44.1kHz]/01.flac"));

  EXPECT_TRUE(printedInOrder(
      console, {"=== Starting Import ===",
                "Leaving loose track where it is: " + importDir + "/01.flac rename " + importDir +
                    "/01.flac " + importDir + "/X/01.flac: file exists",
                "Leaving loose track where it is: " + importDir + "/Thumbs.mp3 reading tags: *",
                "Leaving loose track where it is: " + importDir + "/e.flac " + importDir +
                    "/evil is a symbolic link, not a folder",
                "===== Album: f =====",
                "Beets tagging failed; fallback to manual MusicBrainz lookup: beets not run: " +
                    importDir + "/f/00.flac is neither a regular file nor a folder",
                "=== Import Complete ==="}));

  // The page is UTF-8 whatever the folder names are.
  EXPECT_EQ(validUtf8(page), page);
  EXPECT_THAT(page, HasSubstr("Caf\xEF\xBF\xBD"));
  const auto mCard = page.find(">m</span>");
  ASSERT_NE(mCard, std::string::npos) << page;
  EXPECT_THAT(page.substr(mCard, page.find("</article>", mCard) - mCard), HasSubstr("Not found"));
}

}  // namespace
}  // namespace tw
