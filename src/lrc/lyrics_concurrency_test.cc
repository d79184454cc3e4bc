#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "lrc/lrc.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace tw::testing;

// ffprobe telling each track's title from its file name ("T03.flac": "T03"), for the album
// "Waiting" of the artist "Band".
void fakeProbe(FakeBin& bin) {
  bin.script("ffprobe",
             "for last; do :; done\n"
             "f=${last##*/}; t=${f%.*}\n"
             "case \"$*\" in\n"
             "*-show_format*) printf '{\"format\":{\"tags\":{\"artist\":\"Band\",\"album\":"
             "\"Waiting\",\"title\":\"%s\"}}}\\n' \"$t\";;\n"
             "*) echo 180.000000;;\n"
             "esac");
}

struct atOnceCase {
  const char* workers;  // IMPORT_WORKERS; null: unset
  int most;             // look-ups in flight at the most
};

class LyricsConcurrency : public ::testing::TestWithParam<atOnceCase> {};

// The look-ups of one album go out together, a few at a time (one at a time when the import does
// one thing at a time), while the files and lines come in track order: the first tracks are the
// slowest to be answered, and the odd ones have lyrics.
TEST_P(LyricsConcurrency, LookupsOverlapWhileFilesAndLinesKeepTrackOrder) {
  std::unique_ptr<ScopedEnv> workers =
      GetParam().workers ? std::make_unique<ScopedEnv>("IMPORT_WORKERS", GetParam().workers)
                         : std::make_unique<ScopedEnv>("IMPORT_WORKERS");
  TempDir dir;
  FakeBin bin;
  fakeProbe(bin);
  std::mutex mu;
  int inFlight = 0, most = 0;
  std::vector<std::string> asked;
  FakeServer lrclib;
  lrclib.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
  lrclib.server().Get("/api/get", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string title = req.get_param_value("track_name");
    const int n = std::stoi(title.substr(1));
    {
      std::lock_guard lock(mu);
      asked.push_back(title);
      most = std::max(most, ++inFlight);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (11 - n)));
    if (n % 2) {
      res.set_content("{\"syncedLyrics\":\"[00:01.00] " + title + "\\n\",\"plainLyrics\":\"x\"}",
                      "application/json");
    } else {
      res.status = 404;
      res.set_content(peerSample("lrclib-404.json"), "application/json");
    }
    std::lock_guard lock(mu);
    --inFlight;
  });
  lrclib.start();
  ScopedEnv url("LRCLIB_URL", lrclib.url());

  for (int n = 1; n <= 10; ++n) writeFile(dir / ("T" + std::string(n < 10 ? "0" : "") +
                                                 std::to_string(n) + ".flac"), "fLaC");
  // T05.flac writes T05.lrc, which the MP3 of the same name then already has.
  writeFile(dir / "T05.mp3", "ID3");
  writeFile(dir / "T08.lrc", "[00:00.00] mine\n");

  LyricsResult result;
  std::string console;
  {
    CaptureStdout out;
    result = DownloadAlbumLyrics(dir.path());
    console = out.text();
  }
  EXPECT_FALSE(result.err) << result.err.text();
  EXPECT_EQ(console,
            "→ Downloaded lyrics: T01.lrc\n"
            "No lyrics found: Band - T02\n"
            "→ Downloaded lyrics: T03.lrc\n"
            "No lyrics found: Band - T04\n"
            "→ Downloaded lyrics: T05.lrc\n"
            "→ Skipping (already has lyrics): T05.mp3\n"
            "No lyrics found: Band - T06\n"
            "→ Downloaded lyrics: T07.lrc\n"
            "→ Skipping (already has lyrics): T08.flac\n"
            "→ Downloaded lyrics: T09.lrc\n"
            "No lyrics found: Band - T10\n");
  EXPECT_EQ(result.stats.Total, 11);
  EXPECT_EQ(result.stats.Synced, 5);
  EXPECT_EQ(result.stats.AlreadyHad, 2);
  EXPECT_EQ(result.stats.NotFound, 4);
  EXPECT_EQ(readFile(dir / "T05.lrc"), "[00:01.00] T05\n");
  EXPECT_EQ(readFile(dir / "T08.lrc"), "[00:00.00] mine\n");
  EXPECT_FALSE(exists(dir / "T10.lrc"));
  EXPECT_EQ(most, GetParam().most);
  EXPECT_THAT(asked, UnorderedElementsAre("T01", "T02", "T03", "T04", "T05", "T06", "T07", "T09",
                                          "T10"));
}

INSTANTIATE_TEST_SUITE_P(Workers, LyricsConcurrency,
                         ::testing::Values(atOnceCase{nullptr, 4}, atOnceCase{"1", 1},
                                           atOnceCase{"2", 2}, atOnceCase{"16", 4}));

}  // namespace
}  // namespace tw
