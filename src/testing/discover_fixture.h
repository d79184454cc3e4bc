// What the Discover tests share: a fake MusicBrainz and a fake slskd daemon with short waits, and
// peer answers for the daemon's searches. Used by tests only.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "testing/fake_musicbrainz.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw::testing {

// One peer's search answer: `files` FLAC tracks (16 bit, 44.1 kHz) in the folder `dir` (with
// backslashes, as peers write paths).
inline ojson peerWithFolder(const std::string& user, const std::string& dir, int files) {
  ojson list = ojson::array();
  for (int i = 1; i <= files; i++)
    list.push_back({{"filename", fmt::format("{}\\{:02} - Track.flac", dir, i)},
                    {"size", 1000 + i},
                    {"extension", "flac"},
                    {"bitDepth", 16},
                    {"sampleRate", 44100}});
  return {{"username", user}, {"files", list}};
}

// The services a fetch talks to, with the waits of searches and pages cut short.
struct discoverServices {
  FakeMusicBrainz::Answer mbAnswer;
  FakeMusicBrainz mb{
      [this](const httplib::Request& req, httplib::Response& res) { mbAnswer(req, res); }};
  FakeSlskd slskd;
  ScopedEnv url{"SLSKD_URL", slskd.url()};
  ScopedIntervals fast{{.musicBrainzPage = Millis(1),
                        .searchPoll = Millis(1),
                        .searchDeadline = Millis(200),
                        .monitorPass = Millis(60000),
                        .musicBrainzRetry = Millis(1)}};

  discoverServices() { mbAnswer = FakeMusicBrainz::always(200, "{}"); }

  // Searches for "ARTIST ALBUM" find one peer with a folder of three tracks.
  void offer(const std::string& artist, const std::string& album, const std::string& user) {
    slskd.setSearch(
        artist + " " + album, {"Completed, Succeeded"},
        ojson::array({peerWithFolder(user, "Music\\" + artist + "\\" + album, 3)}).dump());
  }
};

}  // namespace tw::testing
