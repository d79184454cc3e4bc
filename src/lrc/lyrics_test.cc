/*
 * Runs DownloadAlbumLyrics on temporary album folders holding generated audio, with a local server
 * answering in place of LRCLIB by track name. The tests compare what the step leaves in three
 * places: the counters, the printed lines and the files on disk. The first covers a mixed album;
 * the others make one part fail, such as ffprobe, the answer, the folder, the write or the flush.
 * The fake server has to exist before the step starts, because creating it sets LRCLIB_URL.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lrc/lrc.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::Audio;
using testing::CaptureStdout;
using testing::exists;
using testing::FakeBin;
using testing::FakeServer;
using testing::makeAudio;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// Synced text is written unchanged, so the LRC file must equal this byte for byte.
const std::string kSynced = "[00:01.00] Hello\n[00:02.00] World\n";
// 4000 bytes exceed the 1000-byte file limit set in the failed-write test, while the 34 bytes of
// kSynced fit under it.
const std::string kLong = std::string(4000, 'x');

// LRCLIB answering by track name: synced, plain, long synced lyrics, or not found.
class FakeLrclib {
 public:
  FakeLrclib() {
    // Recorded here: the server's own record is made only after the answer has gone out.
    fake_.server().Get("/api/get", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Look-ups arrive several at a time and are handled on the server's threads, so the record
        // needs the lock.
        std::lock_guard lock(mu_);
        // Keeps the query still encoded, without the path and the question mark.
        queries_.push_back(req.target.substr(req.target.find('?') + 1));
      }
      std::string track = req.get_param_value("track_name");
      if (track == "Synced Song") {
        res.set_content(lyricsBody(kSynced, ""), "application/json");
      } else if (track == "Plain Song") {
        res.set_content(lyricsBody("", "One\n\nTwo\n"), "application/json");
      } else if (track == "Long") {
        res.set_content(lyricsBody(kLong, ""), "application/json");
      } else if (track == "Endless") {
        // 8 MiB of lyrics in a gzip answer of a few KB.
        res.set_header("Content-Encoding", "gzip");
        // Unpacked, this is past the 4 MiB limit on an answer, so the look-up fails although the
        // transfer is small.
        res.set_content(testing::gzipped(lyricsBody(std::string(8 << 20, 'x'), "")),
                        "application/octet-stream");
      } else {
        res.status = 404;
        res.set_content(testing::peerSample("lrclib-404.json"),
                        "application/json");
      }
    });
    fake_.start();
    url_ = std::make_unique<ScopedEnv>("LRCLIB_URL", fake_.url());
  }
  std::vector<std::string> queries() const {
    // Hands out a copy made under the lock, so a test can inspect it while the server is still
    // running.
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  static std::string lyricsBody(const std::string& synced, const std::string& plain) {
    // Missing synced lyrics are sent as null and missing plain lyrics as an empty string; the
    // look-up has to treat both as absent.
    nlohmann::json j = {{"syncedLyrics", nullptr}, {"plainLyrics", plain}};
    if (!synced.empty()) j["syncedLyrics"] = synced;
    return j.dump();
  }
  mutable std::mutex mu_;
  std::vector<std::string> queries_;
  // Declared after the mutex and the record, so it is destroyed before them: its handler uses
  // both.
  FakeServer fake_;
  std::unique_ptr<ScopedEnv> url_;
};

std::map<std::string, std::string> tags(const std::string& title) {
  return {{"artist", "A"}, {"album", "B"}, {"title", title}};
}

// getline drops the newlines, and a final newline adds no empty entry, so the size is the number
// of printed lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The step on `dir`, with what it printed.
LyricsResult downloadPrinting(const std::string& dir, std::string* printed) {
  CaptureStdout out;
  LyricsResult r = DownloadAlbumLyrics(dir);
  *printed = out.text();
  return r;
}

// Six files count as tracks: 01 has its LRC file, 02 gets plain and 03 synced lyrics, 04 is
// unknown to the server, 05 has no album tag and 06 is not audio. The last three make up NotFound.
// Only 02, 03 and 04 get as far as a request.
TEST(DownloadAlbumLyrics, WalksTheAlbum) {
  TempDir tmp;
  std::string album = tmp / "Album";
  makeAudio(album + "/01.flac", Audio::Flac16_44, tags("Synced Song"));
  // An empty LRC file still counts as present, since only its existence is tested, and it must
  // stay empty.
  testing::writeFile(album + "/01.lrc", "");
  makeAudio(album + "/02.mp3", Audio::Mp3_128,
            {{"artist", "Simon & Garfunkel"}, {"album", "B"}, {"title", "Plain Song"}});
  // The upper-case extension must be recognised too, and be replaced as a whole: "03 Song.FLAC"
  // becomes "03 Song.lrc".
  makeAudio(album + "/CD1/03 Song.FLAC", Audio::Flac16_44, tags("Synced Song"));
  makeAudio(album + "/CD2/04.mp3", Audio::Mp3_128, tags("Unknown"));
  makeAudio(album + "/CD2/05.flac", Audio::Flac16_44, {{"artist", "A"}, {"title", "No Album"}});
  testing::writeFile(album + "/CD2/06.mp3", "not audio");
  testing::makeImage(album + "/cover.jpg");
  testing::writeFile(album + "/notes.txt", "x");
  // If the walk followed this link, the track in CD1 would be counted twice.
  ASSERT_EQ(symlink((album + "/CD1").c_str(), (album + "/linked").c_str()), 0);
  // No tracks: a link to one (it could lead out of the album) and a FIFO (it would block ffprobe).
  ASSERT_EQ(symlink((album + "/02.mp3").c_str(), (album + "/07.mp3").c_str()), 0);
  ASSERT_EQ(mkfifo((album + "/00.flac").c_str(), 0644), 0);
  FakeLrclib lrclib;

  LyricsResult r;
  std::string printed;
  {
    CaptureStdout out;
    // Under this mask an ordinarily created file would end up as 0600. The 0644 expected below
    // shows that the LRC file's mode does not depend on the mask.
    mode_t oldMask = umask(077);
    r = DownloadAlbumLyrics(album);
    umask(oldMask);
    printed = out.text();
  }
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.stats.Total, 6);
  EXPECT_EQ(r.stats.AlreadyHad, 1);
  EXPECT_EQ(r.stats.Synced, 1);
  EXPECT_EQ(r.stats.Plain, 1);
  EXPECT_EQ(r.stats.NotFound, 3);

  // Asked at once, so in any order.
  EXPECT_THAT(lrclib.queries(),
              ::testing::UnorderedElementsAre(
                  "artist_name=Simon+%26+Garfunkel&track_name=Plain+Song&album_name=B&duration=1",
                  "artist_name=A&track_name=Synced+Song&album_name=B&duration=1",
                  "artist_name=A&track_name=Unknown&album_name=B&duration=1"));

  EXPECT_EQ(testing::readFile(album + "/01.lrc"), "");
  EXPECT_EQ(testing::readFile(album + "/02.lrc"),
            "[00:00.00] One\n[00:00.00] \n[00:00.00] Two\n[00:00.00] \n");
  EXPECT_EQ(testing::readFile(album + "/CD1/03 Song.lrc"), kSynced);
  struct stat st;
  ASSERT_EQ(stat((album + "/CD1/03 Song.lrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(exists(album + "/CD2/04.lrc"));
  EXPECT_FALSE(exists(album + "/07.lrc"));
  EXPECT_FALSE(exists(album + "/00.lrc"));
  // The exact listing also proves that no temporary file stays behind next to the track.
  EXPECT_EQ(testing::sh("ls -A '" + album + "/CD1'"), "03 Song.FLAC\n03 Song.lrc\n");

  // The requests may overlap, but the lines must come in track order, so they are compared by
  // position.
  auto console = lines(printed);
  ASSERT_EQ(console.size(), 6u) << printed;
  EXPECT_EQ(console[0], "→ Skipping (already has lyrics): 01.flac");
  EXPECT_EQ(console[1], "→ Downloaded lyrics: 02.lrc");
  EXPECT_EQ(console[2], "→ Downloaded lyrics: 03 Song.lrc");
  EXPECT_EQ(console[3], "No lyrics found: A - Unknown");
  EXPECT_EQ(console[4], "Skipping (missing metadata): " + album + "/CD2/05.flac");
  EXPECT_THAT(console[5],
              StartsWith("Skipping (unable to read tags): " + album + "/CD2/06.mp3 error: "));
}

TEST(DownloadAlbumLyrics, UnreadableDurationIsAskedWithZero) {
  TempDir tmp;
  makeAudio(tmp / "01.flac", Audio::Flac16_44, tags("Synced Song"));
  FakeBin bin;
  // Fails only calls whose second argument is "error", as in TrackDuration's "-v error". Other
  // calls go on to the real ffprobe, so the tags can still be read.
  bin.script("ffprobe",
             "if [ \"$2\" = error ]; then echo broken >&2; exit 1; fi\n"
             "exec /usr/bin/ffprobe \"$@\"");
  FakeLrclib lrclib;
  std::string printed;
  LyricsResult r = downloadPrinting(tmp.path(), &printed);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.stats.Synced, 1);
  ASSERT_EQ(lrclib.queries().size(), 1u);
  // An unknown duration is sent as 0; it does not make the step skip the track.
  EXPECT_EQ(lrclib.queries()[0], "artist_name=A&track_name=Synced+Song&album_name=B&duration=0");
  EXPECT_EQ(printed, "→ Downloaded lyrics: 01.lrc\n");
}

TEST(DownloadAlbumLyrics, AnAnswerPastItsBoundGivesNoLyrics) {
  TempDir tmp;
  makeAudio(tmp / "01.flac", Audio::Flac16_44, tags("Endless"));
  makeAudio(tmp / "02.flac", Audio::Flac16_44, tags("Synced Song"));
  FakeLrclib lrclib;
  std::string printed;
  LyricsResult r = downloadPrinting(tmp.path(), &printed);
  ASSERT_FALSE(r.err) << r.err.text();
  // A failed look-up counts as NotFound and is no error of the step, so the next track still gets
  // its file.
  EXPECT_EQ(r.stats.NotFound, 1);
  EXPECT_EQ(r.stats.Synced, 1);
  EXPECT_FALSE(exists(tmp / "01.lrc"));
  EXPECT_EQ(printed, "No lyrics found: A - Endless\n→ Downloaded lyrics: 02.lrc\n");
}

TEST(DownloadAlbumLyrics, MissingFolderStopsAtOnce) {
  TempDir tmp;
  LyricsResult r = DownloadAlbumLyrics(tmp / "gone");
  // The error comes from the walk. No track was collected, so no look-up starts and the counters
  // stay at zero.
  EXPECT_EQ(r.err.text(), "lstat " + tmp / "gone" + ": no such file or directory");
  EXPECT_EQ(r.stats.Total, 0);
}

// A write that fails half-way leaves no LRC file behind (a partial one would count as present on
// every later run) and stops the step, keeping what was written before; a track after it may have
// been looked up already, but gets no file.
TEST(DownloadAlbumLyrics, FailedWriteStopsTheWalkAndLeavesNoPartialFile) {
  TempDir tmp;
  makeAudio(tmp / "01.flac", Audio::Flac16_44, tags("Synced Song"));
  makeAudio(tmp / "02.flac", Audio::Flac16_44, tags("Long"));
  makeAudio(tmp / "03.flac", Audio::Flac16_44, tags("Synced Song"));
  FakeLrclib lrclib;

  // Held by pointer so that capturing can end at reset(), after the limit is lifted and before the
  // checks.
  auto out = std::make_unique<CaptureStdout>();
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the process may raise the soft limit
  // again afterwards.
  small.rlim_cur = 1000;
  // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the step
  // can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  LyricsResult r = DownloadAlbumLyrics(tmp.path());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  out.reset();

  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.text(), StartsWith("writing lrc file for " + tmp / "02.flac" + ": write " +
                                       tmp / "02.lrc" + ": file too large"));
  // 02 is counted before its write is tried, so it is in Total but not in Synced; 03 never gets
  // its turn.
  EXPECT_EQ(r.stats.Total, 2);
  EXPECT_EQ(r.stats.Synced, 1);
  // 01 and 02 were asked for certain, 03 only if a look-up thread reached it before the step
  // stopped.
  EXPECT_GE(lrclib.queries().size(), 2u);
  EXPECT_EQ(testing::readFile(tmp / "01.lrc"), kSynced);
  // Neither 02.lrc nor a temporary file may remain, while 01.lrc stays.
  EXPECT_EQ(testing::sh("ls -A '" + tmp.path() + "'"), "01.flac\n01.lrc\n02.flac\n03.flac\n");
}

// The LRC file is flushed to stable storage before it takes its name: after a crash a half-written
// file would stand there and count as present for ever. A flush that fails stops the walk like a
// failed write.
TEST(DownloadAlbumLyricsDeathTest, LrcFileIsFlushedBeforeItTakesItsName) {
  // The "threadsafe" style runs the test binary afresh for the child instead of continuing from a
  // plain fork, which matters because the statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failing flush is set up inside the child, after the track is made, so the parent's own
  // system calls stay untouched. The child reports on stderr, the stream the pattern is matched
  // against, and lists the folder to show that only the track is left.
  EXPECT_EXIT(
      {
        TempDir tmp;
        makeAudio(tmp / "01.flac", Audio::Flac16_44, tags("Synced Song"));
        FakeLrclib lrclib;
        CaptureStdout out;
        testing::failSyscalls({SYS_fsync, SYS_fdatasync}, EIO);
        LyricsResult r = DownloadAlbumLyrics(tmp.path());
        std::fprintf(stderr, "%s; left %s\n", r.err.text().c_str(),
                     testing::sh("ls -A '" + tmp.path() + "'").c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "writing lrc file for .*/01\\.flac: sync .*/01\\.lrc: input/output error; left 01\\.flac\n");
}

}  // namespace
}  // namespace tw
