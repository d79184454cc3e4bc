#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "importer/importer.h"
#include "testing/import_helpers.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using namespace tw::testing;

// A batch import against fake tools that talk on both output channels, and a fake LRCLIB, where
// the earlier albums take longer, so that with several workers the albums end in another order
// than they began.
class ConcurrentImportTest : public ::testing::Test {
 protected:
  ConcurrentImportTest() : importDir(tmp / "import"), libraryDir(tmp / "library") {
    // Tagged as the folder's album without its disc, titled as the file without its extension.
    bin.script("ffprobe",
               "for last; do :; done\n"
               "d=${last%/*}; album=${d##*/}; album=${album% (Disc*}\n"
               "f=${last##*/}; t=${f%.*}\n"
               "case \"$*\" in\n"
               "*-show_format*) printf '{\"format\":{\"tags\":{\"artist\":\"Band\","
               "\"album\":\"%s\",\"title\":\"%s\",\"date\":\"2024\"}}}\\n' \"$album\" \"$t\";;\n"
               "*-show_streams*) echo '{\"streams\":[{\"codec_name\":\"flac\","
               "\"sample_rate\":\"44100\",\"bits_per_raw_sample\":\"16\"}]}';;\n"
               "*) echo 180.000000;;\n"
               "esac");
    bin.script("beet", "for last; do :; done\necho \"beet: looked at $last\"\n"
                       "echo \"beet: nothing to change\" >&2");
    // The first disc is the slower one: it would place its files after the second.
    bin.script("rsgain", "case \"$2\" in *'Disc 1'*) sleep 0.3;; esac\n"
                         "echo \"rsgain: $2\"\nprintf 'rsgain: done' >&2");
    bin.script("metaflac", "case \"$1\" in --remove-tag=*) for last; do :; done; "
                           "echo \"metaflac: cleaned ${last##*/}\";; esac");
    lrclib.server().new_task_queue = [] { return new httplib::ThreadPool(32); };
    lrclib.server().Get("/api/get", [](const httplib::Request& req, httplib::Response& res) {
      const std::string album = req.get_param_value("album_name");
      std::this_thread::sleep_for(std::chrono::milliseconds(album == "Album A" ? 150 : 10));
      if (req.get_param_value("track_name") == "02 Quiet") {
        res.status = 404;
        res.set_content(peerSample("lrclib-404.json"), "application/json");
        return;
      }
      res.set_content("{\"syncedLyrics\":\"[00:01.00] " + album + "\\n\"}", "application/json");
    });
    lrclib.start();
    setEnv("LRCLIB_URL", lrclib.url());
    setEnv("IMPORT_DIR", importDir);
    setEnv("LIBRARY_DIR", libraryDir);
    envs.push_back(std::make_unique<ScopedEnv>("COPYMODE"));
  }

  void setEnv(const std::string& name, const std::string& value) {
    envs.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // The same import folder every time: three albums, two of them the discs of one album whose
  // tracks share their names, and a folder without tracks.
  void makeAlbums() {
    std::filesystem::remove_all(importDir);
    std::filesystem::remove_all(libraryDir);
    makeDirs(libraryDir);
    for (const char* folder : {"Album A", "Split (Disc 1)", "Split (Disc 2)"}) {
      const std::string dir = importDir + "/" + folder;
      for (const char* track : {"01 Song.flac", "02 Quiet.flac", "03 Song.flac"})
        writeFile(dir + "/" + track, std::string("fLaC of ") + folder);
      writeFile(dir + "/cover.jpg", "\xFF\xD8\xFF\xE0 cover");
    }
    writeFile(importDir + "/Notes/readme.txt", "no album\n");
  }

  struct runOutput {
    std::string console;
    std::string log;
    std::vector<std::string> albums;             // the report's albums, in its order
    std::map<std::string, std::string> library;  // every library file and its bytes
    std::vector<std::string> left;               // what stayed in the import folder
  };

  runOutput runWith(const std::string& workers) {
    makeAlbums();
    ScopedEnv w("IMPORT_WORKERS", workers);
    runOutput out;
    {
      CaptureStream err(stderr);
      {
        CaptureStdout console;
        RunImporter();
        out.console = console.text();
      }
      out.log = err.text();
    }
    auto session = readRunState().session;
    EXPECT_TRUE(session);
    if (session)
      for (const auto& r : session->Albums) out.albums.push_back(r->Name);
    for (const auto& f : filesUnder(libraryDir)) out.library[f] = readFile(libraryDir + "/" + f);
    out.left = filesUnder(importDir);
    return out;
  }

  TempDir tmp;
  std::string importDir;
  std::string libraryDir;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  FakeBin bin;
  FakeServer lrclib;
};

TEST_F(ConcurrentImportTest, AlbumsAtOnceReadAndPlaceAsOneAfterAnother) {
  runOutput serial = runWith("1");
  runOutput atOnce = runWith("4");

  EXPECT_EQ(atOnce.console, serial.console);
  EXPECT_EQ(atOnce.log, serial.log);
  EXPECT_EQ(atOnce.albums, serial.albums);
  EXPECT_EQ(atOnce.library, serial.library);
  EXPECT_EQ(atOnce.left, serial.left);

  // What the serial run did: the first disc's tracks took their names, the second's stayed.
  EXPECT_THAT(serial.albums, ElementsAre("Album A", "Split (Disc 1)", "Split (Disc 2)"));
  const std::string split = "Band/[2024] Split [FLAC-16bit-44.1kHz]/";
  EXPECT_EQ(serial.library[split + "01 Song.flac"], "fLaC of Split (Disc 1)");
  EXPECT_EQ(serial.library["Band/[2024] Album A [FLAC-16bit-44.1kHz]/03 Song.lrc"],
            "[00:01.00] Album A\n");
  EXPECT_THAT(serial.left, ElementsAre("Notes/readme.txt", "Split (Disc 2)/01 Song.flac",
                                       "Split (Disc 2)/01 Song.lrc", "Split (Disc 2)/02 Quiet.flac",
                                       "Split (Disc 2)/03 Song.flac", "Split (Disc 2)/03 Song.lrc",
                                       "Split (Disc 2)/cover.jpg"));
  // Every album's lines and its tools' output come as one block, in folder order.
  EXPECT_TRUE(printedInOrder(
      serial.console,
      {"=== Starting Import ===", "===== Album: Album A =====", "metaflac: cleaned 01 Song.flac",
       "beet: looked at " + importDir + "/Album A", "→ Downloaded lyrics: 03 Song.lrc",
       "rsgain: " + importDir + "/Album A", "===== Album: Split (Disc 1) =====",
       "===== Album: Split (Disc 2) =====", "Failed to move track: *", "=== Import Complete ==="}));
  EXPECT_THAT(serial.log, ::testing::HasSubstr("beet: nothing to change\nrsgain: done"));
}

// With albums at once the page follows the first album in folder order that is still going, and
// counts every album that is done, whichever order they end in.
TEST_F(ConcurrentImportTest, ProgressNamesTheFirstAlbumStillGoing) {
  const std::string release = tmp / "release";
  bin.script("rsgain", "case \"$2\" in *'Disc 1'*) i=0; while [ ! -e '" + release +
                           "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done;; esac");
  makeAlbums();
  CaptureStdout console;
  std::thread run(RunImporter);
  // The first album is done; the second waits in ReplayGain and the third for its turn to place.
  EXPECT_TRUE(eventually([] {
    runProgress p = readRunState().progress;
    return p.done == 1 && p.album == "Split (Disc 1)" && p.total == 3;
  })) << readRunState().progress.album << " " << readRunState().progress.done;
  writeFile(release, "");
  run.join();
  auto session = readRunState().session;
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Albums.size(), 3u);
  EXPECT_FALSE(readRunState().running);
}

// A value that is no number of workers is said once and the default serves.
TEST_F(ConcurrentImportTest, ABadWorkerCountIsIgnoredWithALogLine) {
  runOutput serial = runWith("1");
  runOutput bad = runWith("many");
  EXPECT_EQ(bad.console, serial.console);
  EXPECT_EQ(bad.library, serial.library);
  EXPECT_THAT(bad.log, ::testing::HasSubstr(
                           " ignoring IMPORT_WORKERS=\"many\": not a whole number from 1 on\n"));
}

}  // namespace
}  // namespace tw
