/*
 * Runs replaceFile, fileReplacement, tempGuard and writeAll on real files in scratch folders, and
 * lists the folder afterwards to show whether a temporary stayed behind. Failures come from the
 * system itself or are forced at the system call: a size limit, a missing folder, a folder as the
 * target, a failing fsync. Settings that belong to the whole process, such as the umask and the
 * size limit, are put back by the test that changes them.
 */
#include "base/file_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstdio>
#include <vector>

#include "base/fs.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;
using testing::writeFile;

// Keeps listDir's byte order, which the ElementsAre checks rely on. A listing that fails gives an
// empty vector, so those checks fail instead of reading a missing value.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = listDir(dir); entries.ok())
    for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

// Sets the umask for the scope.
class ScopedUmask {
 public:
  // umask() hands back the old mask as it sets the new one, so one call both saves and changes it.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplaceFile, PutsTheWholeFileInPlaceWithItsMode) {
  TempDir d;
  // Under this mask open() turns 0644 into 0600; only the fchmod in create() brings 0644 back.
  ScopedUmask mask(077);
  writeFile(d / "a.lrc", "old", 0600);
  ASSERT_FALSE(replaceFile(d / "a.lrc", "new text"));
  EXPECT_EQ(testing::readFile(d / "a.lrc"), "new text");
  EXPECT_EQ(modeOf(d / "a.lrc"), 0644u) << "the umask plays no part";

  // lessUmask skips that fchmod, leaving 0666 & ~077 = 0600. With no data nothing is written, yet
  // an empty file is still put in place.
  ASSERT_FALSE(replaceFile(d / "b", "", {0666, true, ""}));
  EXPECT_EQ(testing::readFile(d / "b"), "");
  EXPECT_EQ(modeOf(d / "b"), 0600u) << "unless asked for";
  EXPECT_THAT(names(d.path()), ElementsAre("a.lrc", "b"));
}

TEST(ReplaceFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir d;
  writeFile(d / "cover.jpg", "old cover");
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit drops, so it can be raised again without privileges. Of the 5000 bytes the
  // first write takes 1000, and the next one in writeAll's loop fails with EFBIG.
  small.rlim_cur = 1000;
  // The default action of SIGXFSZ ends the process; ignored, the signal leaves write() to return
  // the error under test.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  Error err = replaceFile(d / "cover.jpg", std::string(5000, 'x'));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(err.text(), "write " + d / "cover.jpg" + ": file too large");
  EXPECT_EQ(testing::readFile(d / "cover.jpg"), "old cover");
  EXPECT_THAT(names(d.path()), ElementsAre("cover.jpg"));
}

TEST(ReplaceFile, ErrorsNameTheTarget) {
  TempDir d;
  EXPECT_EQ(replaceFile(d / "gone/x", "x").text(),
            "open " + d / "gone/x" + ": no such file or directory");
  testing::makeDirs(d / "folder");
  // Creating and writing the temporary works here; the rename over a folder is what fails, and the
  // guard still removes the temporary.
  Error err = replaceFile(d / "folder", "x");
  EXPECT_EQ(err.sysErrno(), EISDIR) << err.text();
  EXPECT_THAT(names(d.path()), ElementsAre("folder"));
}

TEST(ReplaceFile, AFixedTemporaryLeftBehindIsReplacedAndAFolderThereIsNot) {
  TempDir d;
  writeFile(d / "t.mp3", "old");
  writeFile(d / "t.mp3-new", "stale half file");
  // The first open meets the stale file, create() unlinks it, and the second open succeeds.
  ASSERT_FALSE(replaceFile(d / "t.mp3", "new", {0640, false, d / "t.mp3-new"}));
  EXPECT_EQ(testing::readFile(d / "t.mp3"), "new");
  EXPECT_EQ(modeOf(d / "t.mp3"), 0640u);
  EXPECT_THAT(names(d.path()), ElementsAre("t.mp3"));

  // Now a folder holds the fixed name. unlink() refuses it, so there is no retry, and the error
  // reported is the saved EEXIST from open(), not the one from unlink().
  writeFile(d / "t.mp3-new/keep", "x");
  EXPECT_EQ(replaceFile(d / "t.mp3", "newer", {0644, false, d / "t.mp3-new"}).text(),
            "open " + d / "t.mp3-new" + ": file exists");
  EXPECT_EQ(testing::readFile(d / "t.mp3"), "new");
  EXPECT_TRUE(testing::exists(d / "t.mp3-new/keep"));
}

TEST(FileReplacement, DroppedWithoutCommitLeavesTheTargetAlone) {
  TempDir d;
  writeFile(d / "01.flac", "good");
  {
    // The block bounds the replacement's life: leaving it closes the descriptor, then the
    // tempGuard member unlinks the temporary.
    auto file = fileReplacement::create(d / "01.flac");
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_EQ(file->name(), d / "01.flac");
    ASSERT_FALSE(file->write("half"));
    EXPECT_EQ(names(d.path()).size(), 2u) << "the temporary lies beside the target";
  }
  EXPECT_EQ(testing::readFile(d / "01.flac"), "good");
  EXPECT_THAT(names(d.path()), ElementsAre("01.flac"));
}

// A file that could not be flushed to stable storage is not put in place: after a crash it
// could stand there half written.
TEST(ReplaceFileDeathTest, FailedFlushKeepsTheOldFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The forced failure stays in the child process. The child's results reach the parent only
  // through its exit code and stderr, hence the printed line matched below.
  EXPECT_EXIT(
      {
        TempDir d;
        writeFile(d / "a.lrc", "old");
        testing::failSyscalls({SYS_fsync, SYS_fdatasync}, EIO);
        Error err = replaceFile(d / "a.lrc", "new");
        bool kept = testing::readFile(d / "a.lrc") == "old" && names(d.path()).size() == 1;
        std::fprintf(stderr, "%s; kept %d\n", err.text().c_str(), kept);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "sync .*/a\\.lrc: input/output error; kept 1");
}

TEST(TempGuard, RemovesTheFileUnlessKept) {
  TempDir d;
  writeFile(d / "a", "");
  writeFile(d / "b", "");
  writeFile(d / "c", "");
  {
    tempGuard a(d / "a");
    tempGuard b(d / "b");
    b.keep();
    tempGuard c(d / "c");
    // The move marks c as kept and hands its path to moved, so one guard alone removes the file.
    tempGuard moved(std::move(c));
  }
  EXPECT_THAT(names(d.path()), ElementsAre("b"));
}

TEST(WriteAll, FailureNamesTheFile) {
  EXPECT_EQ(writeAll(-1, "x", "/m/a.lrc").text(), "write /m/a.lrc: bad file descriptor");
  // No bytes means no write() call, so even a bad descriptor gives success.
  EXPECT_FALSE(writeAll(-1, "", "/m/a.lrc"));
}

}  // namespace
}  // namespace tw
