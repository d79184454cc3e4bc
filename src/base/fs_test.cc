/*
 * Checks the path helpers on plain strings, and listings, walks and temporary files on real
 * scratch folders. A replacement readdir sits between listDir and the C library: once armed it
 * blanks the entry types and can delete a chosen file before listDir examines it. Its two switches
 * are globals shared by the whole test binary, so the test that sets them must clear them again.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/text.h"
#include "testing/testing.h"

// The test binary links with --wrap=readdir, so that listDir can meet a file system that reports
// no entry types (XFS without ftype, many network file systems) and an entry that goes between
// being read and being examined. Passes every entry through unchanged until a test arms it.
namespace {
// The main switch: while it is false, vanishingEntry is not even looked at.
std::atomic<bool> untypedEntries{false};
const char* vanishingEntry = nullptr;  // removed just after readdir returns it
}  // namespace

// The linker sends calls of readdir to __wrap_readdir and offers the library's own as
// __real_readdir. C linkage keeps both names unmangled, so that they match.
extern "C" struct dirent* __real_readdir(DIR* dir);
extern "C" struct dirent* __wrap_readdir(DIR* dir) {
  struct dirent* e = __real_readdir(dir);
  if (!e || !untypedEntries) return e;
  e->d_type = DT_UNKNOWN;
  // The name is resolved against the open folder, so no path is needed; with flags 0, unlinkat
  // removes files but not folders.
  if (vanishingEntry && std::string_view(e->d_name) == vanishingEntry)
    ::unlinkat(::dirfd(dir), e->d_name, 0);
  return e;
}

namespace tw {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(Paths, JoinCleansAndSplits) {
  EXPECT_EQ(joinPath("/lib", "Artist/[1959] Blue"), "/lib/Artist/[1959] Blue");
  EXPECT_EQ(joinPath("/lib", ""), "/lib");
  EXPECT_EQ(joinPath("/lib/", "/x"), "/lib/x");
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  // The first ".." cancels "a"; the second has nothing left to cancel and stays.
  EXPECT_EQ(cleanPath("a/../.."), "..");
  EXPECT_EQ(baseName("/m/Album/01 - Intro.flac"), "01 - Intro.flac");
  EXPECT_EQ(dirName("/m/Album/01.flac"), "/m/Album");
  EXPECT_EQ(extension("/m/a.b/track.FLAC"), ".FLAC");
  EXPECT_EQ(extension("/m/a.b/track"), "");
}

TEST(ListDir, SortsByBytesAndJudgesLinksFromTheEntry) {
  TempDir d;
  writeFile(d / "b.flac", "");
  // "B" (0x42) sorts before "b" (0x62), so this entry comes first although it is written second.
  writeFile(d / "B.mp3", "");
  writeFile(d / "sub/x", "");
  ASSERT_EQ(::symlink((d / "sub").c_str(), (d / "link").c_str()), 0);
  auto entries = listDir(d.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "B.mp3");
  EXPECT_EQ((*entries)[1].name, "b.flac");
  EXPECT_EQ((*entries)[2].name, "link");
  EXPECT_FALSE((*entries)[2].isDir);
  EXPECT_TRUE((*entries)[2].isSymlink);
  EXPECT_TRUE((*entries)[3].isDir);
  auto missing = listDir(d / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + (d / "nope") + ": no such file or directory");
  // opendir refuses a plain file, but the open that listDir then tries succeeds, which selects the
  // "readdirent" text.
  auto file = listDir(d / "b.flac");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), "readdirent " + (d / "b.flac") + ": not a directory");
}

TEST(ListDir, UntypedEntriesAreExaminedAndOnesThatVanishArePassedOver) {
  TempDir d;
  writeFile(d / "a.flac", "");
  writeFile(d / "b.flac", "");
  writeFile(d / "c.flac", "");
  writeFile(d / "sub/x", "");
  ASSERT_EQ(::symlink("sub", (d / "link").c_str()), 0);
  untypedEntries = true;
  vanishingEntry = "b.flac";
  auto entries = listDir(d.path());
  // Disarmed before the checks, since a failing ASSERT returns at once and would leave later tests
  // with the altered readdir.
  untypedEntries = false;
  vanishingEntry = nullptr;

  ASSERT_TRUE(entries.ok()) << entries.error().text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // b.flac was returned by readdir but gone by the lstat, so it is skipped without an error.
  EXPECT_EQ(names, (std::vector<std::string>{"a.flac", "c.flac", "link", "sub"}));
  EXPECT_TRUE((*entries)[2].isSymlink);
  EXPECT_FALSE((*entries)[2].isDir);
  EXPECT_TRUE((*entries)[3].isDir);
}

TEST(WalkDir, DepthFirstInByteOrderWithoutFollowingLinks) {
  TempDir d;
  writeFile(d / "CD2/a.flac", "");
  writeFile(d / "CD1/b.flac", "");
  writeFile(d / "z.mp3", "");
  // "AAA" sorts ahead of "CD1", so if the link were followed, "/AAA/b.flac" would show up early in
  // the list.
  ASSERT_EQ(::symlink((d / "CD1").c_str(), (d / "AAA").c_str()), 0);
  std::vector<std::string> seen;
  auto err = walkDir(d.path(), [&](const std::string& p, bool) {
    // Cuts off the scratch folder's path, so the root itself is recorded as "".
    seen.push_back(p.substr(d.path().size()));
    return Error{};
  });
  ASSERT_FALSE(err);
  std::vector<std::string> want = {"", "/AAA", "/CD1", "/CD1/b.flac", "/CD2", "/CD2/a.flac", "/z.mp3"};
  EXPECT_EQ(seen, want);
  // The root's lstat fails before the callback runs, so the error can only come from the walk.
  EXPECT_TRUE(walkDir(d / "missing", [](const std::string&, bool) { return Error{}; }));
}

TEST(CreateTemp, MakesAFileFromThePatternInTmpdir) {
  TempDir d;
  testing::ScopedEnv tmp("TMPDIR", d.path());
  auto p = createTemp("beets-log-*.txt");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(dirName(*p), d.path());
  std::string name = baseName(*p);
  ASSERT_TRUE(name.rfind("beets-log-", 0) == 0 && endsWith(name, ".txt")) << name;
  // "beets-log-" has 10 characters and ".txt" has 4, so size - 14 leaves just the part that
  // replaced the "*".
  std::string digits = name.substr(10, name.size() - 14);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
}

}  // namespace
}  // namespace tw
