/*
 * Checks which way a file reaches the library: as a hard link, as a copy of its bytes, or not at
 * all with an error. Inode numbers tell the ways apart, since a link shares the source's inode and
 * a copy has its own. Folder listings show that neither success nor failure leaves a temporary
 * file behind. A tmpfs mounted on the library folder provides a second file system, which can also
 * be made too small or read-only to force failures.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"
#include "files/file_ops.h"
#include "files/files.h"
#include "testing/tmpfs_fixture.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::exists;
using testing::TempDir;
using testing::writeFile;

// Follows links, so it describes the file a name leads to; a test that cares about the entry
// itself has to call lstat. On failure it records the error and returns a zeroed struct.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The folder's entries: a failed copy must leave no temporary file behind.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = listDir(dir);
  EXPECT_TRUE(entries.ok());
  if (entries)
    for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

// Type and special bits are letters put in front of the nine permission characters, so the text
// varies in length: setuid and setgid add "ug" and leave the x in place. The leading dash appears
// only when there is no such letter. A character device's "c" falls between "u" and "t", as in
// "Duct".
TEST(FileModeText, FollowsGoLetterOrder) {
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0777, "Srwxrwxrwx"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"},
      {S_IFDIR | S_ISUID | S_ISGID | S_ISVTX, "dugt---------"},
      {S_IFCHR | S_ISUID | S_ISVTX | 0600, "Ductrw-------"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::fileModeText(c.mode), c.want) << c.want;
}

TEST(Copy, RefusesNonRegularSourcesAndDestinations) {
  TempDir d;
  // The mode is part of the expected message, so chmod sets it exactly; at creation the umask
  // could have taken bits away.
  testing::makeDirs(d / "album");
  ::chmod((d / "album").c_str(), 0755);
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
  ::chmod((d / "pipe").c_str(), 0644);
  ASSERT_EQ(::symlink("album", (d / "album.flac").c_str()), 0);
  writeFile(d / "01.flac", "x");
  struct Case {
    std::string src, dst, want;
  } cases[] = {
      {d / "album", d / "out", "CopyFile: non-regular source file album (\"drwxr-xr-x\")"},
      {d / "pipe", d / "out", "CopyFile: non-regular source file pipe (\"prw-r--r--\")"},
      // Links are followed: the name is the link's, the mode its target's.
      {d / "album.flac", d / "out",
       "CopyFile: non-regular source file album.flac (\"drwxr-xr-x\")"},
      {d / "01.flac", d / "album", "CopyFile: non-regular destination file album (\"drwxr-xr-x\")"},
      {d / "01.flac", "/dev/null", "CopyFile: non-regular destination file null (\"Dcrw-rw-rw-\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy(c.src, c.dst).text(), c.want);
  // Both ends are judged before anything is created, so a refusal leaves no trace.
  EXPECT_FALSE(exists(d / "out"));
}

TEST(Copy, StatFailuresAreReturnedUnchanged) {
  TempDir d;
  writeFile(d / "01.flac", "x");
  // A regular file used as a folder in the path makes stat fail with "not a directory" rather than
  // "no such file", and only the latter counts as a free destination.
  writeFile(d / "file", "");
  EXPECT_EQ(copy(d / "gone.flac", d / "out").text(),
            "stat " + (d / "gone.flac") + ": no such file or directory");
  // Only a missing destination lets the copy go on.
  EXPECT_EQ(copy(d / "01.flac", d / "file/out").text(),
            "stat " + (d / "file/out") + ": not a directory");
  // Called directly, the byte copy does no stat first, so a missing source is reported by open.
  EXPECT_EQ(copyFileContents(d / "gone.flac", d / "out").text(),
            "open " + (d / "gone.flac") + ": no such file or directory");
}

TEST(Copy, HardLinksOnOneFileSystemAndSameFileIsANoOp) {
  TempDir d;
  writeFile(d / "in/01.flac", "track");
  testing::makeDirs(d / "lib");
  ASSERT_FALSE(copy(d / "in/01.flac", d / "lib/01.flac"));
  EXPECT_EQ(statOf(d / "lib/01.flac").st_ino, statOf(d / "in/01.flac").st_ino);
  // Two names for one inode: the import folder's file stays and no bytes are duplicated.
  EXPECT_EQ(statOf(d / "in/01.flac").st_nlink, 2u);

  // Placing it again: already one file, nothing is touched.
  struct stat before = statOf(d / "lib/01.flac");
  // Without the check for the same device and inode, linkat would find the name taken and the
  // fallback would put a separate copy over the link, changing the inode and dropping the link
  // count to 1.
  ASSERT_FALSE(copy(d / "in/01.flac", d / "lib/01.flac"));
  struct stat after = statOf(d / "lib/01.flac");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(names(d / "lib"), std::vector<std::string>{"01.flac"});
}

// The source is a relative link. A hard link to the link itself would look for real.flac inside
// lib, where there is none.
TEST(Copy, LinkedSourceIsLinkedThroughToItsTarget) {
  TempDir d;
  writeFile(d / "in/real.flac", "track");
  ASSERT_EQ(::symlink("real.flac", (d / "in/01.flac").c_str()), 0);
  testing::makeDirs(d / "lib");
  ASSERT_FALSE(copy(d / "in/01.flac", d / "lib/01.flac"));
  struct stat st {};
  // Uses lstat so that a symbolic link placed in the library would be seen as one instead of being
  // followed.
  ASSERT_EQ(::lstat((d / "lib/01.flac").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_ino, statOf(d / "in/real.flac").st_ino);
}

// linkat never replaces a name, so an existing destination leads to the byte copy, which puts a
// fresh file over the old one. The library file then has its own inode instead of the source's.
TEST(Copy, ExistingDestinationIsReplacedByACopy) {
  TempDir d;
  writeFile(d / "in/01.flac", "new track");
  writeFile(d / "lib/01.flac", "old");
  ASSERT_FALSE(copy(d / "in/01.flac", d / "lib/01.flac"));
  EXPECT_EQ(testing::readFile(d / "lib/01.flac"), "new track");
  EXPECT_NE(statOf(d / "lib/01.flac").st_ino, statOf(d / "in/01.flac").st_ino);
  EXPECT_EQ(names(d / "lib"), std::vector<std::string>{"01.flac"});
}

TEST(CopyFileContents, CopiesEveryByteIntoAFreshFile) {
  TempDir d;
  std::string data;
  // The pattern repeats every 251 bytes, which does not divide a power-of-two buffer size, so a
  // block lost or written twice would shift the data and show.
  for (int i = 0; i < 700000; i++) data += static_cast<char>(i * 7 % 251);
  writeFile(d / "src.flac", data, 0600);
  // A destination linked elsewhere (an earlier copy-mode placement) must not be written through.
  writeFile(d / "elsewhere", "keep");
  // Truncating dst.flac in place would also wipe "elsewhere", as both names share one inode;
  // replacing the name leaves the other file alone.
  ASSERT_EQ(::link((d / "elsewhere").c_str(), (d / "dst.flac").c_str()), 0);
  ASSERT_FALSE(copyFileContents(d / "src.flac", d / "dst.flac"));
  EXPECT_EQ(testing::readFile(d / "dst.flac"), data);
  EXPECT_EQ(testing::readFile(d / "elsewhere"), "keep");
  // The umask can be read only by setting it, so it is put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The mode comes from 0666 and the umask, not from the source, which was written with 0600.
  EXPECT_EQ(statOf(d / "dst.flac").st_mode & 0777, 0666 & ~mask);
  // The failure names the destination, not the temporary file beside it.
  EXPECT_EQ(copyFileContents(d / "src.flac", d / "missing/x.flac").text(),
            "open " + (d / "missing/x.flac") + ": no such file or directory");
}

TEST(Copy, AcrossFileSystemsCopiesTheBytes) {
  TempDir d;
  // With lib on another file system the hard link cannot be made, which leaves the byte copy as
  // the only way.
  TW_TMPFS_OR_SKIP(fs, d / "lib");
  std::string data(3 << 20, 'a');
  // One differing byte, so the content is not the same at every position.
  data[12345] = 'z';
  writeFile(d / "in/01.flac", data);
  ASSERT_FALSE(copy(d / "in/01.flac", d / "lib/01.flac"));
  EXPECT_EQ(testing::readFile(d / "lib/01.flac"), data);
  EXPECT_NE(statOf(d / "lib/01.flac").st_dev, statOf(d / "in/01.flac").st_dev);
  EXPECT_TRUE(exists(d / "in/01.flac"));
}

TEST(Copy, FailedCopyKeepsTheOldDestinationAndLeavesNoPartialFile) {
  TempDir d;
  // The 1 MiB source cannot fit in 64 KiB, so the copy fails while writing, after the temporary
  // file has been created.
  TW_TMPFS_OR_SKIP(fs, d / "lib", "size=64k");
  writeFile(d / "in/01.flac", std::string(1 << 20, 'n'));
  writeFile(d / "lib/01.flac", "old good copy");
  Error err = copy(d / "in/01.flac", d / "lib/01.flac");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sysErrno(), ENOSPC);
  // The message names the destination the caller asked for, not the temporary file that was being
  // written.
  EXPECT_TRUE(startsWith(err.text(), "write " + (d / "lib/01.flac") + ": ")) << err.text();
  EXPECT_TRUE(endsWith(err.text(), ": no space left on device")) << err.text();
  EXPECT_EQ(testing::readFile(d / "lib/01.flac"), "old good copy");
  EXPECT_EQ(names(d / "lib"), std::vector<std::string>{"01.flac"});

  // Nothing there before: nothing there after.
  EXPECT_TRUE(copy(d / "in/01.flac", d / "lib/02.flac"));
  // The old file is still the only entry: the second attempt left neither 02.flac nor a partial
  // file.
  EXPECT_EQ(names(d / "lib"), std::vector<std::string>{"01.flac"});
}

TEST(Copy, ReadOnlyLibraryFailsAtCreateAndKeepsTheOldDestination) {
  TempDir d;
  TW_TMPFS_OR_SKIP(fs, d / "lib");
  writeFile(d / "in/01.flac", "new");
  writeFile(d / "lib/01.flac", "old");
  // Both files are written before this, as the library takes no writes afterwards.
  ASSERT_TRUE(fs.remountReadOnly());
  // The replacement begins by creating a new file beside the destination, so a read-only library
  // is noticed there, before the old file is touched.
  EXPECT_EQ(copy(d / "in/01.flac", d / "lib/01.flac").text(),
            "open " + (d / "lib/01.flac") + ": read-only file system");
  EXPECT_EQ(testing::readFile(d / "lib/01.flac"), "old");
}

}  // namespace
}  // namespace tw
