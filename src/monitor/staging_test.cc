/*
 * Runs the locate, stage and clean-up steps of an import against real files in a temporary
 * download folder. Sizes are picked so that a wrong choice among similar names shows up, and
 * contents such as "ours" and "theirs" tell which file was moved and which stayed. The steps build
 * on each other: what locateDownloadFiles finds is handed to stageDownloadFiles, and the path that
 * returns goes to removeEmptyStaging or is compared with what leftInStaging reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "monitor/staging.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(LocateDownloadFiles, TheNewestTakenFormOfTheFullSizeFirstAndNoFileTwice) {
  TempDir root;
  writeFile(root / "CD1/01.flac", std::string(5, 'a'));
  writeFile(root / "CD1/01_99.flac", std::string(7, 'b'));
  // Ticks must be compared as numbers: 100 is newer than 99, though as text "99" would sort after
  // "100".
  writeFile(root / "CD1/01_100.flac", std::string(7, 'c'));
  writeFile(root / "CD1/01_1000.flac", std::string(9, 'd'));
  // It has the wanted 7 bytes, but "x1" is no tick count, so the case asking for three such files
  // still finds only two.
  writeFile(root / "CD1/01_x1.flac", std::string(7, 'e'));
  writeFile(root / "elsewhere.flac", std::string(7, 'f'));
  // The link has the highest ticks and leads to a file of 7 bytes, so it would win each inexact
  // 7-byte case if links were followed.
  ASSERT_EQ(::symlink((root / "elsewhere.flac").c_str(), (root / "CD1/01_2000.flac").c_str()), 0);
  struct {
    std::vector<expectedFile> want;
    std::vector<std::string> found;  // in order; the rest missing
  } cases[] = {
      {{{"CD1", "01.flac", 7}}, {"01_100.flac"}},
      {{{"CD1", "01.flac", 5}}, {"01.flac"}},
      {{{"CD1", "01.flac", 9}}, {"01_1000.flac"}},
      {{{"CD1", "01.flac", 7}, {"CD1", "01.flac", 7}}, {"01_100.flac", "01_99.flac"}},
      {{{"CD1", "01.flac", 7}, {"CD1", "01.flac", 7}, {"CD1", "01.flac", 7}},
       {"01_100.flac", "01_99.flac"}},
      {{{"CD1", "01.flac", 7, true}}, {}},
      {{{"CD1", "01.flac", 5, true}}, {"01.flac"}},
      {{{"CD2", "01.flac", 5}}, {}},
      {{{"CD1", "02.flac", 5}}, {}},
  };
  for (const auto& c : cases) {
    locatedFiles got = locateDownloadFiles(root.path(), c.want);
    EXPECT_FALSE(got.refused) << got.refused.text();
    std::vector<std::string> names;
    for (const auto& f : got.found) names.push_back(f.Name);
    EXPECT_EQ(names, c.found) << c.want.size() << " " << c.want[0].Size;
    // A wanted file that is not found must turn up as missing, so the two lists together account
    // for each request.
    EXPECT_EQ(got.missing.size(), c.want.size() - c.found.size());
  }
}

TEST(StageDownloadFiles, OnlyTheFoundFilesUnderTheirOwnNames) {
  TempDir root;
  writeFile(root / "CD1/01 Intro.flac", "theirs");
  // Both forms of the name hold 6 bytes, so the size cannot tell them apart; the one with ticks is
  // tried first and wins.
  writeFile(root / "CD1/01 Intro_638712345678901234.flac", "ours!!");
  writeFile(root / "CD1/02 Next.flac", "ours");
  writeFile(root / "CD1/cover.jpg", "theirs");
  locatedFiles at = locateDownloadFiles(
      root.path(), {{"CD1", "01 Intro.flac", 6}, {"CD1", "02 Next.flac", 4}});
  ASSERT_TRUE(at.missing.empty());
  ASSERT_EQ(at.found.size(), 2u);
  EXPECT_EQ(at.found[0].Name, "01 Intro_638712345678901234.flac");
  auto staged = stageDownloadFiles(root.path(), "CD1", at.found);
  ASSERT_TRUE(staged) << staged.error().text();
  // No level was passed, so the level is random and only its shape, 16 hexadecimal digits, can be
  // checked.
  EXPECT_THAT(*staged, ::testing::MatchesRegex(root.path() +
                                               "/\\.tarnwick-staging/[0-9a-f]{16}/CD1"));
  // The file lost its ticks on the way: it is staged under the expected name, while the other
  // download's file of that name stays where it was.
  EXPECT_EQ(testing::readFile(*staged + "/01 Intro.flac"), "ours!!");
  EXPECT_EQ(testing::readFile(*staged + "/02 Next.flac"), "ours");
  EXPECT_EQ(testing::readFile(root / "CD1/01 Intro.flac"), "theirs");
  EXPECT_EQ(testing::readFile(root / "CD1/cover.jpg"), "theirs");
  EXPECT_FALSE(testing::exists(root / "CD1/02 Next.flac"));

  // A second download of the same folder name gets a staging folder of its own.
  writeFile(root / "CD1/03.flac", "x");
  // The found file is written out by hand here: the expected file first, then the name it was
  // found under.
  auto again = stageDownloadFiles(root.path(), "CD1", {{{"CD1", "03.flac", 1}, "03.flac"}});
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *staged);

  // Emptied by its import, the staging level goes; one with files left stays.
  ASSERT_EQ(::unlink((*again + "/03.flac").c_str()), 0);
  removeEmptyStaging(*again);
  EXPECT_FALSE(testing::exists(*again));
  removeEmptyStaging(*staged);
  EXPECT_TRUE(testing::exists(*staged + "/02 Next.flac"));
}

// A download staged under its own level is found there again after a restart: what its import
// left, never an empty or linked folder; a level already taken gives way to a random one.
TEST(StageDownloadFiles, TheDownloadsOwnLevelIsFoundAgain) {
  TempDir root;
  const std::string level = stagingLevel("mbid-1", "peer", "Music/Artist/CD1");
  EXPECT_THAT(level, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(level, stagingLevel("mbid-1", "peer", "Music/Artist/CD1"));
  EXPECT_NE(level, stagingLevel("mbid-1", "peer", "Music/Other/CD1"));
  // Joined without a mark between them, both pairs would read "abc"; the level must depend on
  // where one value ends and the next begins.
  EXPECT_NE(stagingLevel("a", "bc", ""), stagingLevel("ab", "c", ""));
  EXPECT_EQ(leftInStaging(root.path(), level, "CD1"), "");

  writeFile(root / "CD1/01.flac", "one");
  writeFile(root / "CD1/02.flac", "two");
  auto staged = stageDownloadFiles(
      root.path(), "CD1", {{{"CD1", "01.flac", 3}, "01.flac"}, {{"CD1", "02.flac", 3}, "02.flac"}},
      level);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(*staged, root / (".tarnwick-staging/" + level + "/CD1"));
  // The import placed one file before the restart: the other is what is left.
  ASSERT_EQ(::unlink((*staged + "/01.flac").c_str()), 0);
  EXPECT_EQ(leftInStaging(root.path(), level, "CD1"), *staged);
  EXPECT_EQ(leftInStaging(root.path(), level, "CD2"), "");

  writeFile(root / "CD1/03.flac", "x");
  // The level still holds 02.flac from the first staging, so the same level passed again must not
  // be reused.
  auto again = stageDownloadFiles(root.path(), "CD1", {{{"CD1", "03.flac", 1}, "03.flac"}}, level);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *staged);

  ASSERT_EQ(::unlink((*staged + "/02.flac").c_str()), 0);
  EXPECT_EQ(leftInStaging(root.path(), level, "CD1"), "");  // nothing left to import
  const std::string other = stagingLevel("mbid-2", "peer", "d");
  // The link's target holds a regular file, so the empty result below can only come from refusing
  // the link, not from an empty folder.
  writeFile(root / "elsewhere/CD1/01.flac", "theirs");
  // The level itself is a real folder, which leaves the innermost one as the only link on the way.
  ASSERT_EQ(::mkdir((root / ".tarnwick-staging/" + other).c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root / "elsewhere/CD1").c_str(),
                      (root / (".tarnwick-staging/" + other + "/CD1")).c_str()),
            0);
  EXPECT_EQ(leftInStaging(root.path(), other, "CD1"), "");
}

}  // namespace
}  // namespace tw
