// The set-up of the monitor's import tests: album folders of generated FLAC tracks where slskd
// would leave them, the real ffprobe and metaflac, beets that never matches, a recording rsgain,
// and one fake web service for LRCLIB (synced lyrics for the title "Sung" only), MusicBrainz (no
// release, no recording) and the Cover Art Archive (no cover).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/import_helpers.h"  // filesUnder
#include "monitor/monitor.h"
#include "testing/testing.h"

namespace tw {

struct importFixture : ::testing::Test {
  importFixture() {
    testing::makeDirs(libraryDir);
    set("LIBRARY_DIR", libraryDir);
    envs.push_back(std::make_unique<testing::ScopedEnv>("COPYMODE"));
    bin.recorder("beet", 1, "beet: no match");
    bin.recorder("rsgain");
    web.server().Get("/api/get", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("track_name") == "Sung") {
        res.set_content(R"({"syncedLyrics":"[00:01.00] la\n","plainLyrics":"la"})",
                        "application/json");
        return;
      }
      res.status = 404;
      res.set_content(R"({"message":"Failed to find specified track","name":"TrackNotFound"})",
                      "application/json");
    });
    web.server().Get("/ws/2/release/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"created":"2026-12-21T07:00:00Z","count":0,"offset":0,"releases":[]})",
                      "application/json");
    });
    web.server().Get("/ws/2/recording/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"created":"2026-12-21T07:00:00Z","count":0,"offset":0,"recordings":[]})",
                      "application/json");
    });
    web.start();
    for (const char* name : {"MUSICBRAINZ_URL", "COVERART_URL", "LRCLIB_URL"}) set(name, web.url());
  }

  void set(const std::string& name, const std::string& value) {
    envs.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }

  // A folder under the download folder with one FLAC track per title, tagged with the artist and
  // album when they are not empty, date 2024 and a track number.
  std::string addAlbum(const std::string& folder, const std::string& artist,
                       const std::string& album, const std::vector<std::string>& titles) {
    const std::string dir = tmp / ("downloads/" + folder);
    int n = 0;
    for (const auto& title : titles) {
      std::map<std::string, std::string> tags{
          {"title", title}, {"track", std::to_string(++n)}, {"date", "2024"}};
      if (!artist.empty()) tags["artist"] = artist;
      if (!album.empty()) tags["album"] = album;
      testing::makeAudio(dir + "/0" + std::to_string(n) + " " + title + ".flac",
                         testing::Audio::Flac16_44, tags, 0.5);
    }
    return dir;
  }

  // A pending download of the folder with a job of its own.
  static pendingDownload download(const std::string& mbid, const std::string& artist,
                                  const std::string& album) {
    return pendingDownload{
        mbid, artist, album, "peer", "Music/" + album, {}, newFetchEntry(mbid, artist, album)};
  }

  testing::TempDir tmp;
  std::string libraryDir = tmp / "library";
  std::vector<std::unique_ptr<testing::ScopedEnv>> envs;
  testing::FakeBin bin;
  testing::FakeServer web;
};

}  // namespace tw
