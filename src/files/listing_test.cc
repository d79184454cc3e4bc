#include <gtest/gtest.h>
#include <unistd.h>

#include "files/files.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(Listing, KeepsTopLevelTracksAndLyricsInByteOrder) {
  TempDir d;
  for (auto name : {"b.flac", "a.MP3", "c.ogg", "d.lrc", "e.mp3/x.flac", "F.LRC", "flac", ".mp3"})
    writeFile(d / name, "");
  auto audio = getAudioFiles(d.path());
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  EXPECT_EQ(*audio, (std::vector<std::string>{d / ".mp3", d / "a.MP3", d / "b.flac"}));
  auto lyrics = getLyricFiles(d.path());
  ASSERT_TRUE(lyrics.ok()) << lyrics.error().text();
  EXPECT_EQ(*lyrics, (std::vector<std::string>{d / "F.LRC", d / "d.lrc"}));
}

TEST(Listing, CountsSymlinksAsFilesEvenWhenTheyPointAtFolders) {
  TempDir d;
  testing::makeDirs(d / "sub");
  writeFile(d / "sub/real.flac", "");
  ASSERT_EQ(::symlink("sub/real.flac", (d / "link.flac").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (d / "dirlink.mp3").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (d / "dangling.lrc").c_str()), 0);
  auto audio = getAudioFiles(d.path());
  ASSERT_TRUE(audio.ok());
  EXPECT_EQ(*audio, (std::vector<std::string>{d / "dirlink.mp3", d / "link.flac"}));
  auto lyrics = getLyricFiles(d.path());
  ASSERT_TRUE(lyrics.ok());
  EXPECT_EQ(*lyrics, (std::vector<std::string>{d / "dangling.lrc"}));
}

TEST(Listing, EmptyFolderGivesEmptyListAndMissingFolderTheListingError) {
  TempDir d;
  auto none = getAudioFiles(d.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto missing = getLyricFiles(d / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + (d / "gone") + ": no such file or directory");
}

}  // namespace
}  // namespace tw
