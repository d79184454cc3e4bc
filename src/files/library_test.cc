/*
 * Places real files in temporary folders and checks the returned error, the printed line and what
 * is on disk afterwards. Each MoveToLibrary case sets COPYMODE itself, because every placement
 * reads it from the environment. One placedFiles object stands for one import run, so sharing it
 * between calls or making a new one decides whether a file already in the library may be replaced.
 * The cases about two file systems put a second one at lib through TW_TMPFS_OR_SKIP.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "files/files.h"
#include "testing/tmpfs_fixture.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::CaptureStdout;
using testing::exists;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// Zeroing st makes a failed stat return 0 after the recorded failure instead of a stray value.
ino_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

mode_t currentUmask() {
  // The umask can only be read by setting it, so the old value goes back at once. It belongs to
  // the whole process: a file made by another thread between the two calls would escape the mask.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

MusicMetadata md(std::string artist, std::string album, std::string year, std::string date = "",
                 std::string quality = "") {
  MusicMetadata m;
  m.Artist = std::move(artist);
  m.Album = std::move(album);
  m.Year = std::move(year);
  m.Date = std::move(date);
  m.Quality = std::move(quality);
  return m;
}

// Without a Date or a Quality the folder name falls back to the year alone, which gives "Nina
// Park/[1959] Blue Hour" in the cases below.
const MusicMetadata kNinaPark = md("Nina Park", "Blue Hour", "1959");

TEST(CopyMode, OnOnlyForTrueInAnyLetterCase) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{"true", true}, {"TRUE", true}, {"True", true},   {"tRuE", true},  {"1", false},
               {"yes", false}, {"", false},    {" true", false}, {nullptr, false}};
  // Only letter case is forgiven: " true" stays off because copyModeOn lowers the value but does
  // not trim it.
  for (const auto& c : cases) {
    auto e = c.value ? ScopedEnv("COPYMODE", c.value) : ScopedEnv("COPYMODE");
    EXPECT_EQ(copyModeOn(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(MoveToLibrary, MovesIntoArtistAndAlbumFolderAndPrintsTheMove) {
  TempDir d;
  placedFiles run;
  ScopedEnv off("COPYMODE");
  writeFile(d / "in/Blue/01.flac", "track");
  std::string want = d / "lib/Nina Park/[1959] Blue Hour/01.flac";
  CaptureStdout out;
  ASSERT_FALSE(moveToLibrary(d / "lib", kNinaPark, d / "in/Blue/01.flac", run));
  EXPECT_EQ(out.text(), "→ Moving: " + (d / "in/Blue/01.flac") + " → " + want + "\n");
  EXPECT_EQ(testing::readFile(want), "track");
  EXPECT_FALSE(exists(d / "in/Blue/01.flac"));
  struct stat st {};
  ASSERT_EQ(::stat((d / "lib/Nina Park").c_str(), &st), 0);
  // mkdirAll asks for 0755 and the kernel takes the umask bits away, so a umask of 077 leaves
  // 0700; a fixed 0755 here would fail on such a machine.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~currentUmask());
}

TEST(MoveToLibrary, SanitizesBothFoldersAndEmptyArtistLeavesOneLevel) {
  TempDir d;
  placedFiles run;
  ScopedEnv off("COPYMODE");
  writeFile(d / "a.mp3", "");
  writeFile(d / "b.mp3", "");
  // The slash becomes "_", the colon "-", the question mark goes, and the full date wins over the
  // year.
  ASSERT_FALSE(moveToLibrary(d / "lib",
                             md("AC/DC", "Live: 1991?", "1991", "1991.01.02", "MP3-320kbps"),
                             d / "a.mp3", run));
  EXPECT_TRUE(exists(d / "lib/AC_DC/[1991.01.02] Live- 1991 [MP3-320kbps]/a.mp3"));
  // sanitize turns the artist ".." into an empty name, which joining drops, so the album folder
  // lands in lib itself and not in its parent. With neither date nor year the brackets stay empty.
  ASSERT_FALSE(moveToLibrary(d / "lib", md("..", "X", ""), d / "b.mp3", run));
  EXPECT_TRUE(exists(d / "lib/[] X/b.mp3"));
}

TEST(MoveToLibrary, ReplacesAFileOfAnEarlierRunButNeverOneOfTheSameRun) {
  // The two modes replace an old file through different calls, renameFile and copy, so both go
  // through the same steps.
  for (const char* copyMode : {"false", "true"}) {
    SCOPED_TRACE(copyMode);
    TempDir d;
    ScopedEnv mode("COPYMODE", copyMode);
    const std::string placed = d / "lib/Nina Park/[1959] Blue Hour/01.flac";
    // Written without a placement, so the run has no note of it and treats it as replaceable.
    writeFile(placed, "left by an earlier run");
    writeFile(d / "Disc 1/01.flac", "disc 1");
    writeFile(d / "Disc 2/01.flac", "disc 2");
    {
      placedFiles run;
      ASSERT_FALSE(moveToLibrary(d / "lib", kNinaPark, d / "Disc 1/01.flac", run));
      EXPECT_EQ(testing::readFile(placed), "disc 1");

      CaptureStdout out;
      // The first placement noted the file's device and inode in run, and place finds them again
      // here. The line is still printed, because place prints before it judges the name.
      Error err = moveToLibrary(d / "lib", kNinaPark, d / "Disc 2/01.flac", run);
      EXPECT_EQ(err.text(), "already placed by this run: " + placed);
      EXPECT_EQ(out.text(), "→ Moving: " + (d / "Disc 2/01.flac") + " → " + placed + "\n");
      EXPECT_EQ(testing::readFile(placed), "disc 1");
      EXPECT_EQ(testing::readFile(d / "Disc 2/01.flac"), "disc 2");
    }
    // The next run updates it.
    placedFiles next;
    // next is made after the disc 1 file was placed and so has no note of it; the file now counts
    // as an earlier run's.
    ASSERT_FALSE(moveToLibrary(d / "lib", kNinaPark, d / "Disc 2/01.flac", next));
    EXPECT_EQ(testing::readFile(placed), "disc 2");
  }
}

TEST(MoveToLibrary, FolderThatCannotBeMadeFailsBeforeAnyMove) {
  TempDir d;
  placedFiles run;
  ScopedEnv off("COPYMODE");
  writeFile(d / "lib/Nina Park", "a file where the artist folder belongs");
  writeFile(d / "01.flac", "x");
  CaptureStdout out;
  Error err = moveToLibrary(d / "lib", kNinaPark, d / "01.flac", run);
  // mkdirAll climbs from the album folder to its parent and stops there, so the error names the
  // artist path. place returns that error before printing.
  EXPECT_EQ(err.text(), "mkdir " + (d / "lib/Nina Park") + ": not a directory");
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(exists(d / "01.flac"));
}

TEST(MoveToLibrary, CopyModeLinksOnOneFileSystemAndLeavesTheSource) {
  TempDir d;
  placedFiles run;
  ScopedEnv on("COPYMODE", "TRUE");
  writeFile(d / "in/01.flac", "track");
  ASSERT_FALSE(moveToLibrary(d / "lib", kNinaPark, d / "in/01.flac", run));
  std::string placed = d / "lib/Nina Park/[1959] Blue Hour/01.flac";
  EXPECT_TRUE(exists(d / "in/01.flac"));
  // An equal inode shows a hard link rather than a second copy of the bytes.
  EXPECT_EQ(inode(placed), inode(d / "in/01.flac"));
}

TEST(MoveToLibrary, AcrossFileSystemsRenameFailsButCopyModeCopies) {
  TempDir d;
  placedFiles run;
  TW_TMPFS_OR_SKIP(fs, d / "lib");
  writeFile(d / "in/01.flac", "track");
  std::string placed = d / "lib/Nina Park/[1959] Blue Hour/01.flac";
  {
    ScopedEnv off("COPYMODE");
    // The name is free, so place calls renameNoReplace. EXDEV is not one of the errors that make
    // it try a link, so it comes back at once.
    Error err = moveToLibrary(d / "lib", kNinaPark, d / "in/01.flac", run);
    EXPECT_EQ(err.text(),
              "rename " + (d / "in/01.flac") + " " + placed + ": invalid cross-device link");
    EXPECT_TRUE(exists(d / "in/01.flac"));
    // The constructor makes the folder before place tries the rename, and nothing removes it on
    // failure.
    EXPECT_TRUE(exists(d / "lib/Nina Park/[1959] Blue Hour"));  // the folder stays made
  }
  ScopedEnv on("COPYMODE", "True");
  // The same run can try again: the failed placement returned before it noted any file.
  ASSERT_FALSE(moveToLibrary(d / "lib", kNinaPark, d / "in/01.flac", run));
  EXPECT_EQ(testing::readFile(placed), "track");
  EXPECT_NE(inode(placed), inode(d / "in/01.flac"));
  EXPECT_TRUE(exists(d / "in/01.flac"));
}

TEST(MoveToLibrary, ADownloadCopiedAcrossFileSystemsNeverReplacesAndLeavesNoTemporary) {
  TempDir d;
  TW_TMPFS_OR_SKIP(fs, d / "lib");
  ScopedEnv on("COPYMODE", "true");
  const std::string folder = d / "lib/Nina Park/[1959] Blue Hour";
  writeFile(folder + "/01.flac", "the user's");
  writeFile(d / "in/01.flac", "the peer's");
  writeFile(d / "in/02.flac", "second");
  placedFiles run(placementRule::neverReplace);
  CaptureStdout quiet;
  // Under neverReplace, place does not look at the name first; it turns the EEXIST from
  // copyNoReplace into this text.
  EXPECT_EQ(
      moveToLibrary(d / "lib", kNinaPark, d / "in/01.flac", run).text(),
      folder + "/01.flac is already in the library: " + (d / "in/01.flac") + " stays where it is");
  ASSERT_FALSE(moveToLibrary(d / "lib", kNinaPark, d / "in/02.flac", run));
  EXPECT_EQ(testing::readFile(folder + "/01.flac"), "the user's");
  EXPECT_EQ(testing::readFile(folder + "/02.flac"), "second");
  EXPECT_EQ(testing::readFile(d / "in/01.flac"), "the peer's");
  auto entries = listDir(folder);
  ASSERT_TRUE(entries.ok());
  // A full copy is first written beside its destination, so a temporary left by either call would
  // raise the count above two.
  EXPECT_EQ(entries->size(), 2u);
}

TEST(OnDifferentFileSystems, ComparesTheFoldersOrWhereTheyWouldBeMade) {
  TempDir d;
  testing::makeDirs(d / "in");
  // lib does not exist yet, so the search climbs to the temporary folder, which also holds in.
  EXPECT_FALSE(onDifferentFileSystems(d / "in", d / "lib/not/made/yet"));
  EXPECT_FALSE(onDifferentFileSystems(d / "in", "relative/not/made"));
  TW_TMPFS_OR_SKIP(fs, d / "lib");
  EXPECT_TRUE(onDifferentFileSystems(d / "in", d / "lib"));
  // Now the climb from the unmade path stops at lib, the root of the second file system.
  EXPECT_TRUE(onDifferentFileSystems(d / "in", d / "lib/not/made/yet"));
  EXPECT_FALSE(onDifferentFileSystems(d / "lib/a", d / "lib/b"));
}

}  // namespace
}  // namespace tw
