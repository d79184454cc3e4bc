/*
 * Checks how the import log is judged and how tagWithBeets starts beet and reports its outcome.
 * The log tests write small files and read them back; the others put a script or recorder named
 * beet in place, so that its arguments can be compared and its failures chosen. The log folder
 * belongs to the test, which lets several tests confirm that no temporary log is left, whether the
 * run succeeded or failed.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "metadata/metadata.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::CaptureStdout;
using testing::FakeBin;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// A folder that cannot be opened gives an empty list, just like an empty one. The names come in
// the order of readdir, which is not sorted.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) closedir(d);
  return out;
}

// A line is trimmed, then the word before its first space is compared with "skip" in any case. The
// whole word has to match, so "skipped" and "duplicate-skip" do not count.
TEST(BeetsLog, SkipLines) {
  struct Case {
    const char* log;
    bool skipped;
  } cases[] = {
      {"import started Mon Dec 21 07:30:01 2026\nskip /music/Album\n", true},
      {"SKIP /music/Album\n", true},
      {"  \tSkip /music/Album \r\n", true},
      {"asis /a\nskip /music/Album", true},  // last line without line feed
      {"skip\n", false},                     // no space after the word
      {"skip\t/x\n", false},                 // split only at a space
      {"# skip /x\n", false},
      {"asis /a\nduplicate-skip /b\nskipped /c\n", false},
      {"", false},
      {"\n\n   \n", false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    writeFile(tmp / "log.txt", c.log);
    auto got = beetsLogHasSkip(tmp / "log.txt");
    ASSERT_TRUE(got.ok()) << c.log << ": " << got.error().text();
    EXPECT_EQ(*got, c.skipped) << c.log;
  }
  auto sample = beetsLogHasSkip(testing::dataDir() + "/beets-import.log");
  ASSERT_TRUE(sample.ok());
  EXPECT_TRUE(*sample);
}

// The limit of 65536 includes the line feed: 65535 letters just fit and 65536 do not, even on a
// last line that has no line feed. Reading stops at the first skip line, so a long line after it
// does no harm, while one before it hides the skip behind an error.
TEST(BeetsLog, LongLinesAndMissingFile) {
  TempDir tmp;
  std::string fits(65535, 'a');
  std::string tooLong(65536, 'a');
  struct Case {
    std::string log;
    bool ok;
    bool skipped;
  } cases[] = {
      {fits + "\nskip /x\n", true, true},         {fits, true, false},
      {"skip /x\n" + tooLong + "\n", true, true},  // found before the long line
      {tooLong + "\nskip /x\n", false, false},    {tooLong, false, false},
  };
  for (const auto& c : cases) {
    writeFile(tmp / "log.txt", c.log);
    auto got = beetsLogHasSkip(tmp / "log.txt");
    ASSERT_EQ(got.ok(), c.ok) << c.log.size();
    if (c.ok) {
      EXPECT_EQ(*got, c.skipped) << c.log.size();
    } else {
      EXPECT_EQ(got.error().text(), "bufio.Scanner: token too long");
    }
  }
  auto missing = beetsLogHasSkip(tmp / "none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + tmp / "none.txt" + ": no such file or directory");
}

// TMPDIR is a folder of its own, so that the log files left behind can be seen.
class TagWithBeets : public ::testing::Test {
 protected:
  // Members are set up in the order of their declaration before this body runs: logs needs tmp,
  // and tmpdir needs logs. Reordering them would use a path that does not exist yet.
  TagWithBeets() { testing::makeDirs(logs); }
  FakeBin bin;
  TempDir tmp;
  std::string logs = tmp / "logs";
  ScopedEnv tmpdir{"TMPDIR", logs};
};

TEST_F(TagWithBeets, ArgumentListAndLogRemoved) {
  bin.recorder("beet");
  for (std::string mbid : {"", "3f8a1b2c-0000-4000-8000-000000000001"}) {
    CaptureStdout out;
    // The album need not exist, because a folder that cannot be walked passes the check for links
    // and special files. An Error is true when it holds a failure, so EXPECT_FALSE means success.
    EXPECT_FALSE(tagWithBeets("/music/Album", mbid));
    EXPECT_EQ(out.text(), "→ Tagging with beets: /music/Album\n");
  }
  auto calls = bin.calls("beet");
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].size(), 5u);
  EXPECT_EQ(calls[0][0], "import");
  EXPECT_EQ(calls[0][1], "-Cq");
  EXPECT_EQ(calls[0][2], "-l");
  EXPECT_THAT(calls[0][3], MatchesRegex(logs + "/beets-log-[0-9]+\\.txt"));
  EXPECT_EQ(calls[0][4], "/music/Album");
  // The log's name differs from run to run, so it is taken from the call itself; the comparison
  // covers the other arguments and their order.
  std::vector<std::string> second = {"import",      "-Cq",
                                     "-l",          calls[1][3],
                                     "--search-id", "3f8a1b2c-0000-4000-8000-000000000001",
                                     "/music/Album"};
  EXPECT_EQ(calls[1], second);
  EXPECT_TRUE(filesIn(logs).empty());
}

// With no identifier given, $4 is the log and $5 the album. The first script exits with 0, so its
// error comes from the log alone; the second fails before the log is read. When the log is gone,
// the import still counts as a success and only the console tells of it.
TEST_F(TagWithBeets, Failures) {
  struct Case {
    const char* script;
    const char* error;  // "" for success
    const char* console;
  } cases[] = {
      {"echo \"skip $5\" >> \"$4\"", "beets skipped album (no confident match found)", ""},
      {"echo 'Error: boom' >&2; exit 1", "exit status 1", ""},
      {"rm \"$4\"", "", "beets: could not read log file: open LOG: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    bin.script("beet", c.script);
    CaptureStdout out;
    Error err = tagWithBeets("/music/Album", "");
    EXPECT_EQ(err ? err.text() : "", c.error) << c.script;
    std::string console = out.text();
    std::string expected = std::string("→ Tagging with beets: /music/Album\n") + c.console;
    // The changing log path, up to the colon that follows it, is replaced by LOG to match the
    // table.
    if (auto at = console.find(logs); at != std::string::npos) {
      auto end = console.find(':', at);
      console.replace(at, end - at, "LOG");
    }
    EXPECT_EQ(console, expected) << c.script;
    EXPECT_TRUE(filesIn(logs).empty()) << c.script;
  }
}

TEST_F(TagWithBeets, NoTempFolderAndMissingProgram) {
  ScopedEnv gone("TMPDIR", tmp / "gone");
  Error err = tagWithBeets("/music/Album", "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), MatchesRegex("beets: could not create temp log file: open " + tmp.path() +
                                       "/gone/beets-log-[0-9]+\\.txt: no such file or directory"));

  // PATH now holds only the folder for test programs, where this test has put no beet. The log is
  // created before the start fails, so the last check shows that this way out removes it too.
  ScopedEnv path("PATH", bin.dir());
  ScopedEnv back("TMPDIR", logs);
  err = tagWithBeets("/music/Album", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "exec: \"beet\": executable file not found in $PATH");
  EXPECT_TRUE(filesIn(logs).empty());
}

// beets would open every file below the folder, follow links out of it and write into what it
// matched; on a FIFO it would wait for ever. Such a folder is not given to it.
TEST_F(TagWithBeets, NotRunOnAFolderHoldingLinksOrSpecialFiles) {
  // The recorder is there so that a run would leave a trace; the empty call list at the end proves
  // that beet was never started.
  bin.recorder("beet");
  TempDir outside;
  writeFile(outside / "victim.flac", "outside");
  struct Case {
    const char* name;
    std::function<int(const std::string& at)> make;
  } cases[] = {
      {"00.flac", [](const std::string& at) { return ::mkfifo(at.c_str(), 0644); }},
      {"02.flac",
       [&](const std::string& at) {
         return ::symlink((outside / "victim.flac").c_str(), at.c_str());
       }},
      {"CD2/linked",
       [&](const std::string& at) { return ::symlink(outside.path().c_str(), at.c_str()); }},
  };
  for (const auto& c : cases) {
    TempDir album;
    // A regular file and a folder are allowed, so the error has to name the one odd entry. The
    // link inside CD2 shows that the check goes below the top folder.
    writeFile(album / "01.flac", "");
    testing::makeDirs(album / "CD2");
    ASSERT_EQ(c.make(album / c.name), 0) << c.name;
    CaptureStdout out;
    EXPECT_EQ(tagWithBeets(album.path(), "").text(),
              "beets not run: " + album / c.name + " is neither a regular file nor a folder");
    EXPECT_EQ(out.text(), "→ Tagging with beets: " + album.path() + "\n");
  }
  EXPECT_TRUE(bin.calls("beet").empty());
}

TEST_F(TagWithBeets, OutsideValuesCannotBecomeOptions) {
  bin.recorder("beet");
  EXPECT_FALSE(tagWithBeets("-Album", ""));
  auto calls = bin.calls("beet");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].back(), "./-Album");

  Error err = tagWithBeets("/music/Album", "--help");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "beets: invalid MusicBrainz ID \"--help\"");
  // Still the one call from before: the identifier is refused before beet is started.
  EXPECT_EQ(bin.calls("beet").size(), 1u);
}

}  // namespace
}  // namespace tw
