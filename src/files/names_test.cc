/*
 * Checks the two steps that turn tags into a folder name, each through a table of inputs and exact
 * results. albumFolderName does not clean its text, so its cases are separate from those of
 * sanitize.
 */
#include <gtest/gtest.h>

#include "files/files.h"

namespace tw {
namespace {

TEST(Sanitize, MapsOrDropsUnsafeCharactersAndNothingElse) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"AC/DC: Live?", "AC_DC- Live"},
      {"a <b> \"c\"", "a b c"},
      {"x\\y|z*", "x_yz"},
      {"..", ""},
      {"...", "..."},
      {".", "."},
      {"?..*", ""},  // becomes ".." only after the removals
      {"../..", ".._.."},
      {"  Blue Hour. ", "  Blue Hour. "},
      {"Sigur Rós — Ágætis", "Sigur Rós — Ágætis"},
      {"", ""},
  };
  // Only a result of exactly ".." is emptied: "../.." becomes ".._.." and stays, as do "..." and
  // ".".
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;
}

// Artist is left unset because albumFolderName does not read it.
MusicMetadata md(std::string album, std::string year, std::string date, std::string quality) {
  MusicMetadata m;
  m.Album = std::move(album);
  m.Year = std::move(year);
  m.Date = std::move(date);
  m.Quality = std::move(quality);
  return m;
}

TEST(AlbumFolderName, DatePreferredOverYearAndQualityOnlyWhenKnown) {
  struct Case {
    MusicMetadata md;
    std::string want;
  } cases[] = {
      {md("Blue Hour", "", "2021.03.05", "FLAC-24bit-96kHz"),
       "[2021.03.05] Blue Hour [FLAC-24bit-96kHz]"},
      {md("Blue Hour", "2021", "2021.03.05", ""), "[2021.03.05] Blue Hour"},
      {md("Blue Hour", "1957", "", ""), "[1957] Blue Hour"},
      {md("Blue Hour", "", "", ""), "[] Blue Hour"},
      {md("", "1957", "", "MP3-320kbps"), "[1957]  [MP3-320kbps]"},
      {md("", "", "", ""), "[] "},
  };
  // Empty parts are not closed up: an empty album leaves its own space beside the one before the
  // quality, hence the double space.
  for (const auto& c : cases) EXPECT_EQ(albumFolderName(c.md), c.want) << c.want;
}

}  // namespace
}  // namespace tw
