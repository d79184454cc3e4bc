#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/files.h"
#include "metadata/metadata.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::Audio;
using testing::CaptureStdout;
using testing::exists;
using testing::makeAudio;
using testing::TempDir;
using testing::writeFile;

TEST(Cluster, GroupsLooseTracksByAlbumTagAlone) {
  TempDir d;
  makeAudio(d / "01.flac", Audio::Flac16_44, {{"album", "Blue Hour"}, {"artist", "Nina Park"}});
  makeAudio(d / "02.mp3", Audio::Mp3_128, {{"album", "Blue Hour"}, {"artist", "Someone Else"}});
  makeAudio(d / "03.flac", Audio::Flac16_44, {{"album", "AC/DC: Live?"}});
  makeAudio(d / "04.flac", Audio::Flac16_44, {{"artist", "No Album"}});
  makeAudio(d / "06.flac", Audio::Flac16_44, {{"album", "."}});
  writeFile(d / "Blue Hour/00.flac", "already there");
  writeFile(d / "Other/05.flac", "not loose");

  CaptureStdout out;
  ASSERT_FALSE(cluster(d.path()));
  EXPECT_EQ(out.text(), "");

  EXPECT_TRUE(exists(d / "Blue Hour/01.flac"));
  EXPECT_TRUE(exists(d / "Blue Hour/02.mp3"));
  EXPECT_TRUE(exists(d / "Blue Hour/00.flac"));
  EXPECT_TRUE(exists(d / "AC_DC- Live/03.flac"));
  // No album tag, or one naming the import folder itself: stays loose, no error.
  EXPECT_TRUE(exists(d / "04.flac"));
  EXPECT_TRUE(exists(d / "06.flac"));
  EXPECT_TRUE(exists(d / "Other/05.flac"));
  for (auto gone : {"01.flac", "02.mp3", "03.flac"}) EXPECT_FALSE(exists(d / gone)) << gone;
  struct stat st {};
  ASSERT_EQ(::stat((d / "AC_DC- Live").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

// Each loose track that cannot be clustered stays where it is with one line naming it and why;
// the others are clustered all the same.
TEST(Cluster, TrackThatCannotBeMovedStaysWithOneLineAndTheOthersGoOn) {
  TempDir d, outside;
  makeAudio(d / "a.flac", Audio::Flac16_44, {{"album", "A"}});
  writeFile(d / "Thumbs.mp3", "not audio at all\n");
  // Its album folder is a link out of the import folder.
  makeAudio(d / "evil.flac", Audio::Flac16_44, {{"album", "evil"}});
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "evil").c_str()), 0);
  // A file of its name is already in its album folder, and is never replaced.
  makeAudio(d / "01.flac", Audio::Flac16_44, {{"album", "X"}});
  writeFile(d / "X/01.flac", "the album's own track");
  // A file holds the album folder's name.
  makeAudio(d / "f.flac", Audio::Flac16_44, {{"album", "F"}});
  writeFile(d / "F", "in the way");
  makeAudio(d / "z.flac", Audio::Flac16_44, {{"album", "Z"}});
  auto unreadable = readTags(d / "Thumbs.mp3");
  ASSERT_FALSE(unreadable.ok());

  CaptureStdout out;
  ASSERT_FALSE(cluster(d.path()));
  EXPECT_EQ(out.text(), "Leaving loose track where it is: " + (d / "01.flac") + " rename " +
                            (d / "01.flac") + " " + (d / "X/01.flac") + ": file exists\n" +
                            "Leaving loose track where it is: " + (d / "Thumbs.mp3") +
                            " reading tags: " + unreadable.error().text() + "\n" +
                            "Leaving loose track where it is: " + (d / "evil.flac") + " " +
                            (d / "evil") + " is a symbolic link, not a folder\n" +
                            "Leaving loose track where it is: " + (d / "f.flac") + " mkdir " +
                            (d / "F") + ": not a directory\n");
  for (auto stays : {"01.flac", "Thumbs.mp3", "evil.flac", "f.flac"})
    EXPECT_TRUE(exists(d / stays)) << stays;
  EXPECT_EQ(testing::readFile(d / "X/01.flac"), "the album's own track");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(exists(d / "A/a.flac"));
  EXPECT_TRUE(exists(d / "Z/z.flac"));
}

// Only regular files are loose tracks: a link, a FIFO or a socket with a track's name is neither
// opened (a FIFO would block the tag reader for ever) nor moved.
TEST(Cluster, PassesOverEntriesThatAreNoRegularFiles) {
  TempDir d, outside;
  makeAudio(outside / "victim.flac", Audio::Flac16_44, {{"album", "Stolen"}});
  ASSERT_EQ(::symlink((outside / "victim.flac").c_str(), (d / "link.flac").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "00.flac").c_str(), 0644), 0);

  CaptureStdout out;
  ASSERT_FALSE(cluster(d.path()));
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(exists(d / "link.flac"));
  EXPECT_TRUE(exists(d / "00.flac"));
  EXPECT_FALSE(exists(d / "Stolen"));
}

TEST(Cluster, MissingImportFolderFailsWithTheListingError) {
  TempDir d;
  EXPECT_EQ(cluster(d / "gone").text(), "open " + (d / "gone") + ": no such file or directory");
}

}  // namespace
}  // namespace tw
