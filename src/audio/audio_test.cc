/*
 * Checks tag cleaning and the ReplayGain call from two sides. Real metaflac on generated FLAC
 * files shows which tags go and which files stay untouched; recorders and small scripts standing
 * in for the tools show the exact arguments, the order of calls and how a failure comes back. The
 * two steps differ there: cleaning prints a file's failure and succeeds, ReplayGain returns it.
 */
#include "audio/audio.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tw {
namespace {

using testing::Audio;
using testing::CaptureStdout;
using testing::FakeBin;
using testing::makeAudio;
using testing::sh;
using testing::TempDir;
using testing::writeFile;

std::string tagsOf(const std::string& flac) {
  return sh("metaflac --export-tags-to=- '" + flac + "'");
}

TEST(CleanAlbumTags, RealMetaflacCleansTopLevelFlacsInAnyCaseOnly) {
  TempDir album, outside;
  for (std::string name :
       {album / "01.flac", album / "02.FLAC", album / "CD2/03.flac", outside / "victim.flac"}) {
    makeAudio(name, Audio::Flac16_44, {{"artist", "Nina Park"}});
    // FLAC tag names are compared without regard to case and may repeat, so the lower-case field
    // has to go along with the upper-case one.
    sh("metaflac --set-tag='COMMENT=ripped by x' --set-tag=DESCRIPTION=desc "
       "--set-tag='comment=ripped by y' '" +
       name + "'");
  }
  // A link is no track of the album: nothing is written through it.
  sh("ln -s '" + outside / "victim.flac" + "' '" + album / "04.flac" + "'");
  // Read before the cleaning, so that the comparison at the end covers the whole file and not only
  // its tags.
  const std::string victim = testing::readFile(outside / "victim.flac");

  CaptureStdout cap;
  ASSERT_FALSE(cleanAlbumTags(album.path()));
  EXPECT_EQ(cap.text(), "");
  for (const char* name : {"01.flac", "02.FLAC"}) {
    std::string got = tagsOf(album / name);
    EXPECT_EQ(got.find("ripped by"), std::string::npos) << name << ": " << got;
    EXPECT_EQ(got.find("desc"), std::string::npos) << name << ": " << got;
    EXPECT_NE(got.find("Nina Park"), std::string::npos) << name << ": " << got;
  }
  // Only the top of the folder is cleaned: the track in the subfolder keeps its comment.
  EXPECT_NE(tagsOf(album / "CD2/03.flac").find("ripped by x"), std::string::npos);
  EXPECT_TRUE(testing::readFile(outside / "victim.flac") == victim);
}

TEST(CleanAlbumTags, RunsMetaflacWithExactArgumentsOnFlacsInByteOrder) {
  FakeBin bin;
  bin.recorder("metaflac");
  TempDir album;
  // Created out of order, while the calls are expected sorted. The last name contains the
  // extension but does not end in it, so it must not match.
  for (const char* name : {"b.flac", "a.Flac", "c.mp3", "cover.jpg", "notes.txt", "x.flac.bak"})
    writeFile(album / name, "");
  // A folder may carry a track's name; it is no regular file and must not reach metaflac.
  testing::makeDirs(album / "sub.flac");
  // Entries are judged without following links: a link, to a folder or to a track, is no track.
  sh("ln -s sub.flac '" + album / "link.flac" + "'");
  sh("ln -s b.flac '" + album / "link2.flac" + "'");
  // A FIFO would block metaflac for good; it is no track.
  sh("mkfifo '" + album / "pipe.flac" + "'");
  ASSERT_FALSE(cleanAlbumTags(album.path()));
  // A relative path beginning with "-" is passed so that it cannot read as an option.
  ASSERT_FALSE(rmDescAndCommentTags("-c.FLAC"));
  using Args = std::vector<std::string>;
  EXPECT_EQ(bin.calls("metaflac"),
            (std::vector<Args>{
                {"--remove-tag=COMMENT", "--remove-tag=DESCRIPTION", album / "a.Flac"},
                {"--remove-tag=COMMENT", "--remove-tag=DESCRIPTION", album / "b.flac"},
                {"--remove-tag=COMMENT", "--remove-tag=DESCRIPTION", "./-c.FLAC"},
            }));
}

TEST(CleanAlbumTags, FolderWithoutFlacsRunsNothing) {
  FakeBin bin;
  bin.recorder("metaflac");
  TempDir album;
  writeFile(album / "01.mp3", "");
  ASSERT_FALSE(cleanAlbumTags(album.path()));
  EXPECT_TRUE(bin.calls("metaflac").empty());
}

TEST(CleanAlbumTags, MissingFolderIsTheListingErrorAndRunsNothing) {
  FakeBin bin;
  bin.recorder("metaflac");
  TempDir root;
  Error err = cleanAlbumTags(root / "nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + root / "nope" + ": no such file or directory");
  EXPECT_TRUE(bin.calls("metaflac").empty());
}

TEST(CleanAlbumTags, FailingFilesPrintOneLineEachAndTheStepSucceeds) {
  TempDir album;
  writeFile(album / "01.flac", "");
  writeFile(album / "02.flac", "");
  writeFile(album / "03.mp3", "");
  {
    // Nothing creates this folder, so the lookup of metaflac fails before any process starts.
    testing::ScopedEnv path("PATH", album / "empty-path");
    CaptureStdout cap;
    ASSERT_FALSE(cleanAlbumTags(album.path()));
    const std::string line =
        "Failed to clean comment and description tags: exec: \"metaflac\": executable file not "
        "found in $PATH\n";
    // Two lines for two FLAC files: the first failure does not end the loop, and the MP3 file
    // never asks for the tool.
    EXPECT_EQ(cap.text(), line + line);
  }
  FakeBin bin;
  // Here the tool is found and runs but exits with 1, which must be handled just like a tool that
  // is missing.
  bin.script("metaflac", "exit 1");
  CaptureStdout cap;
  ASSERT_FALSE(cleanAlbumTags(album.path()));
  EXPECT_EQ(cap.text(),
            "Failed to clean comment and description tags: exit status 1\n"
            "Failed to clean comment and description tags: exit status 1\n");
}

TEST(ApplyReplayGain, PrintsTheLineAndRunsRsgainEasy) {
  FakeBin bin;
  bin.recorder("rsgain", 0, "analysed\n");
  CaptureStdout cap;
  ASSERT_FALSE(applyReplayGain("/music/A B"));
  // The console line shows the path as given, while the tool receives "./-odd", which it cannot
  // take for an option.
  ASSERT_FALSE(applyReplayGain("-odd"));
  EXPECT_EQ(cap.text(),
            "→ Applying ReplayGain: /music/A B\nanalysed\n→ Applying ReplayGain: -odd\nanalysed\n");
  using Args = std::vector<std::string>;
  EXPECT_EQ(bin.calls("rsgain"), (std::vector<Args>{{"easy", "/music/A B"}, {"easy", "./-odd"}}));
}

TEST(ApplyReplayGain, ReturnsTheToolsFailure) {
  {
    FakeBin bin;
    bin.script("rsgain", "exit 2");
    CaptureStdout cap;
    EXPECT_EQ(applyReplayGain("/x").text(), "exit status 2");
  }
  TempDir empty;
  testing::ScopedEnv path("PATH", empty.path());
  CaptureStdout cap;
  EXPECT_EQ(applyReplayGain("/x").text(), "exec: \"rsgain\": executable file not found in $PATH");
  // The line comes before the tool is looked up, so it appears even when rsgain cannot be started.
  EXPECT_EQ(cap.text(), "→ Applying ReplayGain: /x\n");
}

}  // namespace
}  // namespace tw
