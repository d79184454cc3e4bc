// Every part of the service that asks MusicBrainz, running at once, still asks it once a second:
// a batch import (a cover search and a track look-up through curl), a discography fetch (its
// pages) and searches of the Discover tab, measured where MusicBrainz would measure them.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "discover/discover.h"
#include "importer/importer.h"
#include "testing/fake_musicbrainz.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace tw::testing;

std::string groupsPage(int offset) {
  ojson groups = ojson::array();
  for (int i = 0; i < 2; i++)
    groups.push_back({{"id", "g" + std::to_string(offset + i)},
                      {"title", "Album " + std::to_string(offset + i)},
                      {"primary-type", "Album"}});
  return ojson{{"release-group-count", 150}, {"release-groups", groups}}.dump();
}

TEST(MusicBrainzPace, OneRequestASecondWhateverRunsAtOnce) {
  FakeMusicBrainz mb([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/ws/2/release-group")
      return res.set_content(groupsPage(std::stoi(req.get_param_value("offset"))),
                             "application/json");
    if (req.path == "/ws/2/recording/")
      return res.set_content(R"({"count":0,"recordings":[]})", "application/json");
    res.set_content(R"({"count":0,"releases":[],"artists":[]})", "application/json");
  });
  FakeSlskd slskd;
  ScopedEnv slskdUrl("SLSKD_URL", slskd.url());
  // Only the MusicBrainz pace keeps its real length.
  ScopedIntervals waits({.musicBrainzPage = Millis(1000),
                         .searchPoll = Millis(1),
                         .searchDeadline = Millis(20),
                         .monitorPass = Millis(60000),
                         .musicBrainzRetry = Millis(1)});

  TempDir tmp;
  makeDirs(tmp / "import");
  makeDirs(tmp / "library");
  ScopedEnv importDir("IMPORT_DIR", tmp / "import");
  ScopedEnv libraryDir("LIBRARY_DIR", tmp / "library");
  ScopedEnv lrclib("LRCLIB_URL", "http://127.0.0.1:" + std::to_string(closedPort()));
  FakeBin bin;
  bin.script("beet", "exit 1");
  bin.recorder("rsgain");
  // Tagged: its cover is searched for. Untagged: its track is looked up through curl.
  makeAudio(tmp / "import/Tagged/01 One.flac", Audio::Flac16_44,
            {{"artist", "Artist"}, {"album", "Tagged"}, {"title", "One"}}, 0.2);
  makeAudio(tmp / "import/Untagged/01 Two.flac", Audio::Flac16_44, {}, 0.2);

  std::vector<std::thread> threads;
  {
    CaptureStdout console;
    threads.emplace_back([] { RunImporter(); });
    threads.emplace_back(
        [] { (void)fetchArtist("artist-mbid", "Artist", [](const std::string&) {}); });
    for (int i = 0; i < 3; i++)
      threads.emplace_back([i] { (void)discoverSearch(i % 2 ? "artist" : "release", "q"); });
    for (auto& t : threads) t.join();
  }

  auto arrivals = mb.arrivals();
  auto targets = mb.targets();
  // 2 pages, 3 searches, the cover search and the track look-up.
  ASSERT_EQ(arrivals.size(), 7u);
  std::sort(arrivals.begin(), arrivals.end());
  for (size_t i = 1; i < arrivals.size(); i++)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], Millis(1000))
        << "between requests " << i - 1 << " and " << i;
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(),
                          [](const std::string& t) { return t.rfind("/ws/2/recording/", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace tw
