#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "album/album.h"
#include "base/fs.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace tw::testing;

// Writes down every hook call as one line: what a driver's reporter gets to see.
class recordingReporter : public albumReporter {
 public:
  void stepStarting(const stepEntry& step) override {
    events.push_back("start " + std::string(step.Name));
  }
  void stepFinished(const stepEntry& step, const Error& err, const AlbumResult& r) override {
    std::string line = "end " + std::string(step.Name) + (err ? " failed" : " ok");
    if (step.Step == albumStep::TagMetadata && r.Metadata)
      line += " " + r.MetadataSource + " " + r.Metadata->Artist;
    if (!r.FatalStep.empty()) line += " stops at " + r.FatalStep;
    events.push_back(line);
  }
  void placing(placement what) override { events.push_back("placing " + kind(what)); }
  void placementFailed(placement what, const std::string& path, const Error&) override {
    events.push_back("failed " + kind(what) + " " + baseName(path));
  }
  static std::string kind(placement what) {
    return what == placement::Track ? "track" : what == placement::Lyrics ? "lyrics" : "cover";
  }
  std::vector<std::string> events;
};

// An album of two FLAC tracks with their tags, a cover and a lyrics file of its own, beside an
// empty library. beets always fails (the tracks' tags serve), rsgain is a recorder, and the web
// services lie behind a closed port: no lyrics, no downloads.
class AlbumStepsTest : public ::testing::Test {
 protected:
  AlbumStepsTest() : album{tmp / "in/Album", {}, tmp / "library", "mbid-1"} {
    bin.recorder("beet", 1, "beet: no match\n");
    bin.recorder("rsgain");
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
    for (const char* var : {"MUSICBRAINZ_URL", "COVERART_URL", "LRCLIB_URL"})
      envs.push_back(std::make_unique<ScopedEnv>(var, closed));
    envs.push_back(std::make_unique<ScopedEnv>("COPYMODE"));
    for (auto [file, title] : {std::pair{"01 a.flac", "a"}, std::pair{"02 b.flac", "b"}}) {
      std::string track = album.Dir + "/" + file;
      makeAudio(track, Audio::Flac16_44,
                {{"artist", "Artist"}, {"album", "Album"}, {"title", title}, {"date", "2024"}},
                0.5);
      album.Tracks.push_back(track);
    }
    writeFile(album.Dir + "/01 a.lrc", "[00:00.00] a\n");
    makeImage(album.Dir + "/cover.jpg");
    makeDirs(album.LibraryDir);
  }

  const std::string placed = "/Artist/[2024] Album [FLAC-16bit-44.1kHz]/";

  TempDir tmp;
  FakeBin bin;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  albumImport album;
  recordingReporter reporter;
  AlbumResult result;
};

TEST_F(AlbumStepsTest, HooksFollowTheStepsAndTrackPlacementsAreToldApart) {
  // Folders in the library where one track and the lyrics file would land.
  writeFile(album.LibraryDir + placed + "02 b.flac/keep", "");
  writeFile(album.LibraryDir + placed + "01 a.lrc/keep", "");
  albumOutcome outcome;
  {
    CaptureStdout quiet;
    outcome = RunAlbumSteps(album, result, reporter);
  }
  EXPECT_THAT(reporter.events,
              ElementsAre("start CleanTags", "end CleanTags ok", "start TagMetadata",
                          "end TagMetadata ok file_tags Artist", "start Lyrics", "end Lyrics ok",
                          "start ReplayGain", "end ReplayGain ok", "start CoverDownload",
                          "end CoverDownload ok", "start CoverArt", "end CoverArt ok", "start Move",
                          "placing track", "failed track 02 b.flac", "placing lyrics",
                          "failed lyrics 01 a.lrc", "placing cover", "end Move failed"));
  EXPECT_EQ(outcome.fatal, nullptr);
  EXPECT_THAT(outcome.trackMove.text(), HasSubstr("02 b.flac"));
  // The report keeps the last placement failure of any kind.
  EXPECT_THAT(result.Move.Err.text(), HasSubstr("01 a.lrc"));
  EXPECT_TRUE(result.Succeeded());
  EXPECT_TRUE(result.CoverArtStats.Embedded);
  EXPECT_EQ(result.LyricsStats.AlreadyHad, 1);
  EXPECT_EQ(result.LyricsStats.NotFound, 1);

  // The identifier reaches the metadata resolution.
  ASSERT_EQ(bin.calls("beet").size(), 1u);
  EXPECT_THAT(bin.calls("beet")[0], ::testing::Contains("--search-id"));
  EXPECT_THAT(bin.calls("beet")[0], ::testing::Contains("mbid-1"));
  EXPECT_TRUE(exists(album.LibraryDir + placed + "01 a.flac"));
  EXPECT_TRUE(exists(album.LibraryDir + placed + "cover.jpg"));
  auto entries = listDir(album.Dir);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> left;
  for (const auto& e : *entries) left.push_back(e.name);
  EXPECT_THAT(left, ElementsAre("01 a.lrc", "02 b.flac")) << "the folder stays with what is left";
}

TEST_F(AlbumStepsTest, AFatalStepIsTheLastReportedAndTheRestAreSkipped) {
  bin.script("rsgain", "exit 3");
  albumOutcome outcome;
  {
    CaptureStdout quiet;
    outcome = RunAlbumSteps(album, result, reporter);
  }
  ASSERT_GE(reporter.events.size(), 2u);
  EXPECT_EQ(reporter.events.back(), "end ReplayGain failed stops at ReplayGain");
  EXPECT_EQ(reporter.events.end()[-2], "start ReplayGain");
  ASSERT_EQ(outcome.fatal, &stepOf(albumStep::ReplayGain));
  EXPECT_EQ(outcome.err.text(), "exit status 3");
  EXPECT_FALSE(outcome.trackMove);
  EXPECT_EQ(result.FatalStep, "ReplayGain");
  EXPECT_TRUE(result.CoverArt.Skipped);
  EXPECT_TRUE(result.Move.Skipped);
  EXPECT_FALSE(result.Lyrics.Skipped);
  EXPECT_TRUE(exists(album.Tracks[0]));
  EXPECT_TRUE(listDir(album.LibraryDir)->empty());
}

// An album that is a run of its own (a download's) never replaces what the library holds, and
// the batch import's run replaces what an earlier run left.
TEST_F(AlbumStepsTest, ARunOfItsOwnNeverReplacesALibraryFile) {
  const std::string mine = album.LibraryDir + placed + "01 a.flac";
  writeFile(mine, "the user's track");
  {
    CaptureStdout quiet;
    (void)RunAlbumSteps(album, result, reporter);
  }
  EXPECT_EQ(testing::readFile(mine), "the user's track");
  EXPECT_EQ(result.Move.Err.text(),
            mine + " is already in the library: " + album.Tracks[0] + " stays where it is");
  EXPECT_TRUE(exists(album.Tracks[0]));
  EXPECT_TRUE(exists(album.LibraryDir + placed + "02 b.flac"));

  placedFiles batch(placementRule::replaceEarlierRun);
  album.Placed = &batch;
  album.Tracks = {album.Tracks[0]};
  AlbumResult again;
  {
    CaptureStdout quiet;
    (void)RunAlbumSteps(album, again, reporter);
  }
  EXPECT_FALSE(again.Move.Err) << again.Move.Err.text();
  EXPECT_NE(testing::readFile(mine), "the user's track");
  EXPECT_FALSE(exists(album.Tracks[0]));
}

}  // namespace
}  // namespace tw
