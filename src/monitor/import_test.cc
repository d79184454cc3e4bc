/*
 * Builds small album folders, runs them through importPendingRelease and checks what is left
 * afterwards: the job's log and error, the service log, and the files in the library and the
 * source folder. The helper below makes the pending download, runs the import and returns the
 * job's snapshot. Failures are arranged from outside, by an unset LIBRARY_DIR, a failing rsgain
 * script or a folder sitting on a destination name, so the import itself runs unchanged up to the
 * point of failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "testing/monitor_import_fixture.h"
#include "testing/capture_log.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tw::testing;
using Lines = std::vector<std::string>;

// Used both as the text after "Placed in" and as the prefix of the library paths, so the log line
// and the real placement are held to the same value.
const std::string kAlbumFolder = "Artist A/[2024] Album A [FLAC-16bit-44.1kHz]";

struct PendingImportTest : importFixture {
  // The download's job log after importing `dir`, and the service log lines of the import.
  fetchSnapshot import(const std::string& dir, Lines* log = nullptr) {
    pendingDownload pd = download("mbid-1", "Artist A", "Album A");
    CaptureStdout console;  // the moves' lines
    CaptureLog service;
    importPendingRelease(pd, dir);
    if (log) *log = service.lines();
    // The import runs on this thread and finishes the job before it returns, so the snapshot needs
    // no wait.
    return pd.Entry->snapshot();
  }
};

TEST_F(PendingImportTest, ImportsTheFolderThroughEveryStepIntoTheLibrary) {
  // Only "Sung" gets lyrics, as the single .lrc below shows; one track with lyrics is enough to
  // keep "No lyrics found for any track" out of the log.
  const std::string dir = addAlbum("Album A", "Artist A", "Album A", {"Sung", "Quiet"});
  makeImage(dir + "/cover.jpg");
  Lines log;
  fetchSnapshot job = import(dir, &log);
  const Lines want{"Starting import from " + dir,
                   "Found 2 tracks",
                   "Tagged via file_tags: Artist A — Album A",
                   "ReplayGain applied",
                   "Cover art embedded",
                   "Placed in " + kAlbumFolder,
                   "Import complete"};
  Lines inJob, inLog;
  for (const auto& l : want) {
    inJob.push_back("[import] " + l);
    inLog.push_back("[monitor/import mbid-1] " + l);
  }
  // Equality on the whole log also proves that no warning was written on the way.
  EXPECT_EQ(job.Log, inJob);
  EXPECT_EQ(log, inLog);
  EXPECT_TRUE(job.Done);
  EXPECT_TRUE(job.Success);
  EXPECT_EQ(job.ErrMsg, "");
  EXPECT_THAT(filesUnder(libraryDir),
              ElementsAre(kAlbumFolder + "/01 Sung.flac", kAlbumFolder + "/01 Sung.lrc",
                          kAlbumFolder + "/02 Quiet.flac", kAlbumFolder + "/cover.jpg"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The download's MBID reached beets.
  auto beet = bin.calls("beet");
  ASSERT_FALSE(beet.empty());
  EXPECT_NE(std::find(beet[0].begin(), beet[0].end(), "mbid-1"), beet[0].end());
}

TEST_F(PendingImportTest, WithoutALibraryOnlyTheStartingLine) {
  const std::string dir = addAlbum("Album A", "Artist A", "Album A", {"Sung"});
  // importFolder reads LIBRARY_DIR after its starting line and before it looks at the folder, so
  // nothing else is logged until the closing line.
  ScopedEnv unset("LIBRARY_DIR");
  Lines log;
  fetchSnapshot job = import(dir, &log);
  const std::string stayed = "Import failed; the files stayed in " + dir;
  EXPECT_EQ(job.Log, (Lines{"[import] Starting import from " + dir, "[import] " + stayed}));
  EXPECT_EQ(log, (Lines{"[monitor/import mbid-1] Starting import from " + dir,
                        "[monitor/import mbid-1] " + stayed}));
  EXPECT_TRUE(job.Done);
  EXPECT_FALSE(job.Success);
  EXPECT_EQ(job.ErrMsg, "LIBRARY_DIR is not set");
}

TEST_F(PendingImportTest, AFolderWithoutTracksChangesNothing) {
  const std::string dir = tmp / "downloads/Album A";
  writeFile(dir + "/notes.txt", "hello\n");
  makeImage(dir + "/cover.jpg");
  writeFile(dir + "/album.cue", "FILE x\n");
  fetchSnapshot job = import(dir);
  EXPECT_EQ(job.ErrMsg, "no audio files found in " + dir);
  EXPECT_EQ(job.Log, (Lines{"[import] Starting import from " + dir,
                            "[import] Import failed; the files stayed in " + dir}));
  // The check for tracks comes before RunAlbumSteps, so even the cover, which a full import would
  // move, stays.
  EXPECT_THAT(filesUnder(dir), ElementsAre("album.cue", "cover.jpg", "notes.txt"));
  EXPECT_TRUE(filesUnder(libraryDir).empty());

  const std::string gone = tmp / "downloads/Gone";
  // lstat fails on a missing path, which passes the link check; the scan then gives the error.
  // is_empty sets its error code for the same path, and that suppresses the line about files that
  // stayed.
  job = import(gone);
  EXPECT_EQ(job.ErrMsg, "scanning audio files: open " + gone + ": no such file or directory");
  // Nothing stayed anywhere: no line says so.
  EXPECT_EQ(job.Log, Lines{"[import] Starting import from " + gone});
}

TEST_F(PendingImportTest, ALinkedAlbumFolderIsRefusedAndWhatItLeadsToStays) {
  const std::string elsewhere = addAlbum("../elsewhere", "Artist A", "Album A", {"Sung"});
  const std::string link = tmp / "downloads/Album A";
  makeDirs(tmp / "downloads");
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  fetchSnapshot job = import(link);
  EXPECT_EQ(job.ErrMsg, "refusing " + link + ": a link, not a folder");
  // Just the first line is compared: is_empty follows the link and sees the track, so a closing
  // line about files that stayed comes after it.
  EXPECT_EQ(job.Log.front(), "[import] Starting import from " + link);
  EXPECT_THAT(filesUnder(elsewhere), ElementsAre("01 Sung.flac"));
  EXPECT_TRUE(filesUnder(libraryDir).empty());
}

TEST_F(PendingImportTest, FatalStepsEndTheJobWithTheirWrappedErrorAndMoveNothing) {
  // No tags, beets fails and MusicBrainz knows no recording: no metadata.
  const std::string dir = addAlbum("Untagged", "", "", {"Sung"});
  fetchSnapshot job = import(dir);
  EXPECT_THAT(job.ErrMsg, StartsWith("metadata failed: "));
  EXPECT_EQ(job.Log, (Lines{"[import] Starting import from " + dir, "[import] Found 1 tracks",
                            "[import] Import failed; the files stayed in " + dir}));
  EXPECT_THAT(filesUnder(dir), ElementsAre("01 Sung.flac"));
  EXPECT_TRUE(filesUnder(libraryDir).empty());

  const std::string gain = addAlbum("Album A", "Artist A", "Album A", {"Sung"});
  bin.script("rsgain", "echo 'rsgain: cannot read' >&2; exit 3");
  job = import(gain);
  EXPECT_THAT(job.ErrMsg, StartsWith("ReplayGain failed: "));
  EXPECT_EQ(job.Log.back(), "[import] Import failed; the files stayed in " + gain);
  // The failed step leaves no line of its own, because jobReporter writes about ReplayGain only on
  // success; its error is in ErrMsg alone. The line before the last therefore still belongs to the
  // tagging.
  EXPECT_EQ(job.Log.end()[-2], "[import] Tagged via file_tags: Artist A — Album A");
  EXPECT_TRUE(filesUnder(libraryDir).empty());
}

TEST_F(PendingImportTest, NoCoverAnywhereSaysSoAndSucceeds) {
  const std::string dir = addAlbum("Album A", "Artist A", "Album A", {"Quiet"});
  fetchSnapshot job = import(dir);
  EXPECT_TRUE(job.Success) << job.ErrMsg;
  EXPECT_THAT(job.Log, ::testing::Contains(StartsWith("[import] Cover art download warning: ")));
  // Position of a line in the log; a line that is absent gives the log's size.
  auto at = [&](const std::string& line) {
    return std::find(job.Log.begin(), job.Log.end(), line) - job.Log.begin();
  };
  EXPECT_LT(at("[import] ReplayGain applied"),
            at("[import] No cover art found; tracks left without one"));
  EXPECT_THAT(job.Log, ::testing::Not(::testing::Contains("[import] Cover art embedded")));
  // The one track has no lyrics anywhere either.
  EXPECT_THAT(job.Log, ::testing::Contains("[import] No lyrics found for any track"));
  EXPECT_EQ(job.Log.end()[-2], "[import] Placed in " + kAlbumFolder);
  EXPECT_EQ(job.Log.back(), "[import] Import complete");
}

TEST_F(PendingImportTest, ATrackThatCannotBeMovedFailsTheJobAfterEverythingElseMoved) {
  const std::string dir = addAlbum("Album A", "Artist A", "Album A", {"Sung", "Quiet"});
  makeImage(dir + "/cover.jpg");
  // A folder with files holds the second track's place in the library.
  writeFile(libraryDir + "/" + kAlbumFolder + "/02 Quiet.flac/keep", "x");
  fetchSnapshot job = import(dir);
  ASSERT_TRUE(job.Done);
  const std::string dest = libraryDir + "/" + kAlbumFolder + "/02 Quiet.flac";
  auto warning = std::find_if(job.Log.begin(), job.Log.end(), [](const std::string& l) {
    return l.rfind("[import] Move warning: ", 0) == 0;
  });
  ASSERT_NE(warning, job.Log.end());
  EXPECT_THAT(*warning, HasSubstr(dest));
  // Cuts the prefix off the warning: the job's error must be the same move error, wrapped once by
  // importFolder.
  EXPECT_EQ(job.ErrMsg, "import completed with move errors: " +
                            warning->substr(std::string("[import] Move warning: ").size()));
  EXPECT_THAT(job.Log.end()[-2], "[import] Placed in " + kAlbumFolder);
  EXPECT_EQ(job.Log.back(), "[import] Import failed; the files stayed in " + dir);
  EXPECT_THAT(filesUnder(libraryDir),
              ElementsAre(kAlbumFolder + "/01 Sung.flac", kAlbumFolder + "/01 Sung.lrc",
                          kAlbumFolder + "/02 Quiet.flac/keep", kAlbumFolder + "/cover.jpg"));
  EXPECT_THAT(filesUnder(dir), ElementsAre("02 Quiet.flac"));
}

TEST_F(PendingImportTest, LyricsOrACoverThatCannotBeMovedAreWarningsOnly) {
  const std::string dir = addAlbum("Album A", "Artist A", "Album A", {"Sung"});
  makeImage(dir + "/cover.jpg");
  // Folders with a file inside take the two destination names, so neither the lyrics nor the cover
  // can be put there.
  writeFile(libraryDir + "/" + kAlbumFolder + "/01 Sung.lrc/keep", "x");
  writeFile(libraryDir + "/" + kAlbumFolder + "/cover.jpg/keep", "x");
  fetchSnapshot job = import(dir);
  // importFolder turns only outcome.trackMove into an error; failed lyrics and covers go through
  // placementFailed as lines.
  EXPECT_TRUE(job.Success) << job.ErrMsg;
  EXPECT_THAT(job.Log, ::testing::Contains(StartsWith("[import] Move lyrics warning: ")));
  EXPECT_THAT(job.Log, ::testing::Contains(StartsWith("[import] Move cover warning: ")));
  // Files stay behind, yet without an error there is no closing line about them.
  EXPECT_EQ(job.Log.back(), "[import] Import complete");
  EXPECT_THAT(filesUnder(dir), ElementsAre("01 Sung.lrc", "cover.jpg"));
}

}  // namespace
}  // namespace tw
