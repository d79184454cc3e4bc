#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/files.h"
#include "metadata/metadata.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::Audio;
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
  writeFile(d / "Blue Hour/02.mp3", "an older file of the same name");
  writeFile(d / "Blue Hour/00.flac", "already there");
  writeFile(d / "Other/05.flac", "not loose");
  std::string blueHour = testing::readFile(d / "02.mp3");

  ASSERT_FALSE(cluster(d.path()));

  EXPECT_TRUE(exists(d / "Blue Hour/01.flac"));
  EXPECT_EQ(testing::readFile(d / "Blue Hour/02.mp3"), blueHour);
  EXPECT_TRUE(exists(d / "Blue Hour/00.flac"));
  EXPECT_TRUE(exists(d / "AC_DC- Live/03.flac"));
  EXPECT_TRUE(exists(d / "04.flac"));  // no album tag: stays loose, no error
  EXPECT_TRUE(exists(d / "Other/05.flac"));
  for (auto gone : {"01.flac", "02.mp3", "03.flac"}) EXPECT_FALSE(exists(d / gone)) << gone;
  struct stat st {};
  ASSERT_EQ(::stat((d / "AC_DC- Live").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST(Cluster, UnreadableTrackStopsWithTheReadersError) {
  TempDir d;
  makeAudio(d / "a.flac", Audio::Flac16_44, {{"album", "A"}});
  writeFile(d / "x.mp3", "not audio at all\n");
  makeAudio(d / "z.flac", Audio::Flac16_44, {{"album", "Z"}});
  auto direct = readTags(d / "x.mp3");
  ASSERT_FALSE(direct.ok());

  Error err = cluster(d.path());
  EXPECT_EQ(err.text(), direct.error().text());
  EXPECT_TRUE(exists(d / "A/a.flac"));  // handled before the failure: stays moved
  EXPECT_TRUE(exists(d / "x.mp3"));
  EXPECT_TRUE(exists(d / "z.flac"));  // never reached
  EXPECT_FALSE(exists(d / "Z"));
}

TEST(Cluster, MissingImportFolderFailsWithTheListingError) {
  TempDir d;
  EXPECT_EQ(cluster(d / "gone").text(), "open " + (d / "gone") + ": no such file or directory");
}

}  // namespace
}  // namespace tw
