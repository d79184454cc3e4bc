/*
 * Checks where the daemon puts a downloaded file, and how a name it changed because the first
 * choice was taken is recognised. Both tests are tables run through one function each, and a
 * failing row prints its input.
 */
#include <gtest/gtest.h>

#include "slskd/slskd.h"

namespace tw {
namespace {

TEST(SlskdLocalPath, TheLastFolderAndTheNameAsTheDaemonStoresThem) {
  struct {
    // A std::string, because one row holds NUL bytes: its explicit length of 26 keeps the text
    // after the first NUL, which a plain literal would lose.
    std::string remote;
    std::string folder, name;  // empty folder: refused with `error`
    std::string error;
  } cases[] = {
      {"@@kx\\Music\\Radiohead\\1997 - OK Computer\\01 - Airbag.flac", "1997 - OK Computer",
       "01 - Airbag.flac", ""},
      {"Music/Artist/CD1/01.flac", "CD1", "01.flac", ""},
      // Backslashes present: "/" is part of a segment and is replaced.
      {"@@x\\Music\\AC/DC\\Back/In.mp3", "AC_DC", "Back_In.mp3", ""},
      {std::string("@@e\\Music\\Eps\0ilon\\0\0.flac", 26), "Eps_ilon", "0_.flac", ""},
      {"@@z\\M\\tab\there\\new\nline\x7f.flac", "tab_here", "new_line_.flac", ""},
      {"@@z\\Music\\\\01.flac", "", "", "remote name \"\" cannot be a local name"},
      {"@@z\\Music\\..\\01.flac", "", "", "remote name \"..\" cannot be a local name"},
      {"@@z\\Music\\.\\01.flac", "", "", "remote name \".\" cannot be a local name"},
      {"@@z\\Music\\Album\\", "", "", "remote name \"\" cannot be a local name"},
      {"@@z\\Music\\Album\\..", "", "", "remote name \"..\" cannot be a local name"},
      {"01.flac", "", "", "remote file \"01.flac\" has no folder"},
      {"\\01.flac", "", "", "remote name \"\" cannot be a local name"},
      {"Album\\01.flac", "Album", "01.flac", ""},
  };
  for (const auto& c : cases) {
    auto got = slskdLocalPathOf(c.remote);
    // An empty folder can mark a refusal because slskdLocalName turns down an empty segment, so no
    // success yields one.
    if (c.folder.empty()) {
      ASSERT_FALSE(got) << c.remote;
      EXPECT_EQ(got.error().text(), c.error) << c.remote;
      continue;
    }
    ASSERT_TRUE(got) << c.remote << ": " << got.error().text();
    EXPECT_EQ(got->Folder, c.folder) << c.remote;
    EXPECT_EQ(got->Name, c.name) << c.remote;
  }
}

// The text between stem and extension must be an underscore and at least one digit. For .flac the
// stem is empty, so _42.flac leaves _42 and gives 42; 01 Intro 2_12.flac leaves a middle that
// starts with a space and gives nothing. A final dot is dropped, so trail. is matched as trail.
TEST(SlskdTakenName, OnlyTheNameWithDigitsBeforeItsExtension) {
  struct {
    const char* candidate;
    const char* name;
    const char* ticks;
  } cases[] = {
      {"01 Intro_639023117701234567.flac", "01 Intro.flac", "639023117701234567"},
      {"01 Intro_7.flac", "01 Intro.flac", "7"},
      {"a.b_12.mp3", "a.b.mp3", "12"},
      {"notes_99", "notes", "99"},
      {"trail_5", "trail.", "5"},
      {"_42.flac", ".flac", "42"},
      {"01 Intro.flac", "01 Intro.flac", ""},
      {"01 Intro_.flac", "01 Intro.flac", ""},
      {"01 Intro_12a.flac", "01 Intro.flac", ""},
      {"01 Intro_12.mp3", "01 Intro.flac", ""},
      {"01 Intro 2_12.flac", "01 Intro.flac", ""},
      {"01 Intro-12.flac", "01 Intro.flac", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slskdTakenNameTicks(c.candidate, c.name), c.ticks) << c.candidate;
}

}  // namespace
}  // namespace tw
