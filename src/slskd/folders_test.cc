/*
 * Checks how the files peers offer become ranked album folders. The first tests take the parts
 * alone: the directory of a name, the extension, the score and its label. The grouping tests then
 * run the path from peer responses to folders that carry the score of their best file, and the
 * last test picks among folders built by hand. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "slskd/slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

// Builds an offer with a fixed size of 1, as the results checked here do not depend on size. The
// three numbers left at 0 count as not given by the peer, so a row can test attributes alone,
// flattened members alone or both together.
slskdFile file(std::string name, std::string ext = "", std::vector<slskdAttr> attrs = {},
               int64_t bitRate = 0, int64_t sampleRate = 0, int64_t bitDepth = 0) {
  // Values go to the members of slskdFile by position. The last three are all int64_t, so swapping
  // two of them in the struct would still compile and would pass a bit depth as a sample rate.
  return slskdFile{std::move(name), 1,          std::move(ext), std::move(attrs),
                   bitRate,         sampleRate, bitDepth};
}

// In the fourth row the name becomes Music//Artist/./Album/../Other/01.flac and loses its last
// element; cleaning then drops the doubled slash, the dot step and Album with the step back over
// it. Leading .. steps stay, as nothing stands before them to cancel.
TEST(FileDir, BackslashesThenTheCleanedDirectory) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"@@kxmrp\\Music\\Radiohead\\1997 - OK Computer\\01 - Airbag.flac",
       "@@kxmrp/Music/Radiohead/1997 - OK Computer"},
      {"C:\\Users\\m\\Music\\x.mp3", "C:/Users/m/Music"},
      {"Music/Artist/Album/01.flac", "Music/Artist/Album"},
      {"Music\\\\Artist\\.\\Album\\..\\Other\\01.flac", "Music/Artist/Other"},
      {"01.flac", "."},
      {"/01.flac", "/"},
      {"\\01.flac", "/"},
      {"a\\b\\", "a/b"},
      {"..\\..\\x.flac", "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(fileDir(c.name), c.want) << c.name;
}

// A lone dot gains no second one; fileExtension takes it, like the empty string, as no extension
// reported.
TEST(NormaliseExt, LowerCaseWithOneLeadingDot) {
  EXPECT_EQ(normaliseExt("FLAC"), ".flac");
  EXPECT_EQ(normaliseExt(".Mp3"), ".mp3");
  EXPECT_EQ(normaliseExt(""), "");
  EXPECT_EQ(normaliseExt("."), ".");
}

// Scores 5 and 4 need both sample rate and bit depth to match, so 24/44.1 and 16/48 fall to 3.
// Sources are chosen code by code: in the last row depth 16 comes from the attribute and overrides
// the member's 24, while 44100 comes from the member because no attribute has code 4, which gives
// 5.
TEST(FileQuality, TheScoreTable) {
  const std::vector<slskdAttr> none;
  struct Case {
    const char* what;
    slskdFile f;
    int want;
  } cases[] = {
      {"FLAC in capitals without a dot", file("x\\a.bin", "FLAC", {{5, 16}, {4, 44100}}), 5},
      {"16/44.1 FLAC", file("a.flac", ".flac", {{4, 44100}, {5, 16}}), 5},
      {"24/96 FLAC", file("a.flac", "flac", {{4, 96000}, {5, 24}}), 4},
      {"24/44.1 FLAC, below 16/44.1", file("a.flac", "flac", {{4, 44100}, {5, 24}}), 3},
      {"16/48 FLAC", file("a.flac", "flac", {{4, 48000}, {5, 16}}), 3},
      {"FLAC without attributes", file("a.flac", "flac"), 3},
      {"the last attribute of a code counts",
       file("a.flac", "flac", {{4, 96000}, {5, 16}, {4, 44100}}), 5},
      {"extension from a mixed-case name", file("x\\a.Mp3", "", {{0, 320}}), 2},
      {"extension \".\" also reads the name", file("x\\a.FLAC", ".", {{4, 44100}, {5, 16}}), 5},
      {"MP3 at exactly 315", file("a.mp3", "mp3", {{0, 315}}), 2},
      {"MP3 at 256", file("a.mp3", "mp3", {{0, 256}}), 1},
      {"MP3 without a bit rate", file("a.mp3", "mp3", {{1, 300}}), 1},
      {"MP3 with any bit rate of 315 or more", file("a.mp3", "mp3", {{0, 128}, {0, 320}}), 2},
      {"a dot only in a directory", file("Album.flac\\track", ""), 0},
      {"ogg", file("a.ogg", "ogg", {{4, 44100}, {5, 16}}), 0},
      {"cover", file("cover.jpg", "jpg"), 0},
      {"reported extension wins over the name", file("a.flac", "mp3"), 1},
      // The daemon flattens the attributes into members.
      {"flattened 16/44.1", file("a.flac", "flac", none, 0, 44100, 16), 5},
      {"flattened 24/96", file("a.flac", "", none, 0, 96000, 24), 4},
      {"flattened 320 kbps", file("a.mp3", "mp3", none, 320), 2},
      {"flattened 128 kbps", file("a.mp3", "mp3", none, 128), 1},
      {"attributes win over flattened members",
       file("a.flac", "flac", {{4, 96000}, {5, 24}}, 0, 44100, 16), 4},
      {"an attribute bit rate wins over the member", file("a.mp3", "mp3", {{0, 256}}, 320), 1},
      {"each code on its own", file("a.flac", "flac", {{5, 16}}, 0, 44100, 24), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(fileQuality(c.f), c.want) << c.what;
}

TEST(QualityLabel, NamesEachScore) {
  EXPECT_EQ(qualityLabel(5), "FLAC 16bit/44.1kHz");
  EXPECT_EQ(qualityLabel(4), "FLAC 24bit/96kHz");
  EXPECT_EQ(qualityLabel(3), "FLAC");
  EXPECT_EQ(qualityLabel(2), "MP3 320kbps");
  EXPECT_EQ(qualityLabel(1), "MP3");
  EXPECT_EQ(qualityLabel(0), "unknown");
  EXPECT_EQ(qualityLabel(6), "unknown");
  EXPECT_EQ(qualityLabel(-1), "unknown");
}

// Alice's second response uses slashes where the first has backslashes, yet both names give
// Music/A and share one folder. Bob's Music/A stays apart because the user is part of the key, and
// carol gets no folder since her files score 0.
TEST(GroupAlbumFolders, ByPeerAndDirectoryWithFilesUnchanged) {
  std::vector<slskdPeerResponse> responses = {
      {"alice",
       {file("Music\\A\\01.flac", "flac", {{4, 44100}, {5, 16}}),
        file("Music\\A\\cover.jpg", "jpg"), file("Music\\A\\02.mp3", "mp3", {{0, 320}}),
        file("Music\\A\\album.cue", ""), file("Music\\B\\01.mp3", "mp3")}},
      {"bob", {file("Music\\A\\01.flac", "flac")}},
      {"alice", {file("Music/A/03.FLAC", "")}},
      {"carol", {file("x\\playlist.m3u", "m3u"), file("x\\a.ogg", "ogg")}},
  };
  auto folders = groupAlbumFolders(responses);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].Username, "alice");
  EXPECT_EQ(folders[0].Dir, "Music/A");
  // The best file decides: 01.flac scores 5, 02.mp3 scores 2 and 03.FLAC, without attributes,
  // scores 3.
  EXPECT_EQ(folders[0].Quality, 5);
  ASSERT_EQ(folders[0].Files.size(), 3u);
  // The name keeps its backslashes although Dir is in slash form, because a download request must
  // send the peer's own name.
  EXPECT_EQ(folders[0].Files[0].Filename, "Music\\A\\01.flac");
  EXPECT_EQ(folders[0].Files[0].Attributes.size(), 2u);
  EXPECT_EQ(folders[0].Files[1].Filename, "Music\\A\\02.mp3");
  EXPECT_EQ(folders[0].Files[2].Filename, "Music/A/03.FLAC");
  EXPECT_EQ(folders[1].Dir, "Music/B");
  EXPECT_EQ(folders[1].Quality, 1);
  EXPECT_EQ(folders[2].Username, "bob");
  EXPECT_EQ(folders[2].Dir, "Music/A");
  EXPECT_EQ(folders[2].Quality, 3);

  EXPECT_TRUE(
      groupAlbumFolders({{"carol", {file("x\\a.ogg", "ogg"), file("x\\a.jpg", "")}}, {"dave", {}}})
          .empty());
  EXPECT_TRUE(groupAlbumFolders({}).empty());
}

TEST(GroupAlbumFolders, TheDaemonsResponsesRankedByTheirFlattenedAttributes) {
  auto responses = decodeSlskdResponses(testing::peerSample("slskd-search-responses.json"));
  ASSERT_TRUE(responses.ok());
  auto folders = groupAlbumFolders(*responses);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].Quality, 5);  // 16/44.1 FLAC, cover left out
  EXPECT_EQ(folders[0].Files.size(), 3u);
  EXPECT_EQ(folders[1].Quality, 2);  // 320 kbps MP3
  EXPECT_EQ(folders[2].Dir, "C:/Users/m/Music/Radiohead/OK Computer");
  EXPECT_EQ(folders[2].Quality, 4);  // a 24/96 FLAC among MP3s, extensions from the names
  EXPECT_EQ(folders[2].Files.size(), 3u);
  // Comparing addresses shows that the result is the list's own element and not a copy; score 5
  // beats 2 and 4.
  EXPECT_EQ(&bestAlbumFolder(folders), &folders[0]);
}

TEST(BestAlbumFolder, QualityThenMoreFilesThenTheEarlier) {
  // The files are blank and only their number matters, as Quality is set by hand and not worked
  // out from them.
  auto folder = [](std::string user, int quality, size_t files) {
    return albumFolder{std::move(user), "d", std::vector<slskdFile>(files), quality};
  };
  struct Case {
    const char* what;
    std::vector<albumFolder> folders;
    const char* want;
  } cases[] = {
      {"one", {folder("a", 1, 1)}, "a"},
      {"score 5 with 10 files over score 3 with 20", {folder("a", 3, 20), folder("b", 5, 10)}, "b"},
      {"more files among equal scores", {folder("a", 5, 10), folder("b", 5, 12)}, "b"},
      {"an exact tie keeps the earlier", {folder("a", 5, 10), folder("b", 5, 10)}, "a"},
      {"fewer files do not replace",
       {folder("a", 4, 10), folder("b", 4, 9), folder("c", 2, 99)},
       "a"},
      {"16/44.1 over 24/96", {folder("a", 4, 30), folder("b", 5, 1)}, "b"},
  };
  for (const auto& c : cases) {
    // The reference points into c.folders, so that list must outlive it; c refers to the table's
    // row, which does.
    const albumFolder& best = bestAlbumFolder(c.folders);
    EXPECT_EQ(best.Username, c.want) << c.what;
    EXPECT_GE(&best, c.folders.data()) << "a reference into the list: " << c.what;
  }
}

}  // namespace
}  // namespace tw
