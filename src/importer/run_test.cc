/*
 * Drives whole import runs inside the test process and checks what they leave behind: the console
 * text, the log, the published session, and the files in the import and library folders. The
 * fixture points environment variables at temporary folders and a local fake service, the tests
 * fill the import folder, and run() or runLogged() performs one run and hands back the session
 * readable afterwards. Run state and environment belong to the process, so tests compare with the
 * session found before they began, and a claim taken by hand has to be given back. A parameterised
 * suite breaks one step per case to see where an album stops. The last tests go through the HTTP
 * handlers, with shell scripts in place of rsgain holding a run still while its state is read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "testing/tmpfs_fixture.h"
#include "importer/console.h"
#include "importer/importer.h"
#include "testing/import_helpers.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace tw::testing;

// Two paths with the same inode number are hard links to one file when they share a file system,
// which is how the copy mode test tells a link from a second copy. A failed stat is reported with
// the path and yields 0 from the zeroed struct.
ino_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Polls a condition that another thread or a child process brings about. The predicate runs on the
// calling thread and may be called many times, so it should only look and not change anything.
template <class Pred>
bool waitFor(Pred done) {
  // 1000 tries with 10 ms between them give up after about ten seconds, so a run that hangs fails
  // the test instead of blocking it.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Running out of time is only returned, not reported, so callers wrap the call in EXPECT_TRUE or
  // ASSERT_TRUE.
  return false;
}

// The text the fake LRCLIB serves for "Sung" once its JSON is decoded: the \n inside the raw
// string there is a JSON escape and becomes the one newline here. Change both together.
constexpr char kLyrics[] = "[00:01.00] la la\n";
// The library folder name that follows from addAlbum's fixed 2024 date, the album tag "Album A"
// and the Flac16_44 audio format.
constexpr char kFolder16[] = "[2024] Album A [FLAC-16bit-44.1kHz]";

// A run over a temporary import folder with the real ffprobe, metaflac and curl, fake beet (it
// always fails, so the files' own tags serve) and rsgain, and one fake service standing in for
// MusicBrainz, the Cover Art Archive and LRCLIB:
//   - LRCLIB has synced lyrics for the title "Sung" only;
//   - MusicBrainz knows one release, of the album "Fetched Cover", and no recordings;
//   - the Cover Art Archive serves a JPEG front for every release.
class RunImporterTest : public ::testing::Test {
 protected:
  // The order matters in the second half: the cover bytes are read before serveFakes() starts the
  // service whose handler returns them, and the service is started before its URL is put into the
  // environment.
  RunImporterTest() : importDir(tmp / "import"), libraryDir(tmp / "library") {
    makeDirs(importDir);
    makeDirs(libraryDir);
    setEnv("IMPORT_DIR", importDir);
    setEnv("LIBRARY_DIR", libraryDir);
    // Without a value the variable is taken out of the environment, so a COPYMODE set in the shell
    // that starts the tests cannot turn the move tests into copy tests.
    envs.push_back(std::make_unique<ScopedEnv>("COPYMODE"));
    bin.script("beet", "echo 'beet: no match'; exit 1");
    bin.recorder("rsgain");
    makeImage(tmp / "front.jpg");
    coverBytes = testing::readFile(tmp / "front.jpg");
    serveFakes();
    setEnv("MUSICBRAINZ_URL", services.url());
    setEnv("COVERART_URL", services.url());
    setEnv("LRCLIB_URL", services.url());
  }

  // The holder stays in envs, so the setting lasts for the rest of the test and not just for this
  // call. A later call for the same name changes what the next run sees, as when a test switches
  // COPYMODE on between two runs.
  void setEnv(const std::string& name, const std::string& value) {
    envs.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // Routes are registered before start(), so no request can arrive at a half-prepared service. One
  // server can play three services because their paths do not collide: /api/get, /ws/2/... and
  // /release/<id>/front.
  void serveFakes() {
    auto& s = services.server();
    s.Get("/api/get", [](const httplib::Request& req, httplib::Response& res) {
      // Only the title decides, whatever the artist or album, so a test chooses between found and
      // missing lyrics by naming a track "Sung" or anything else.
      if (req.get_param_value("track_name") == "Sung") {
        res.set_content(R"({"syncedLyrics":"[00:01.00] la la\n","plainLyrics":"la la"})",
                        "application/json");
        return;
      }
      res.status = 404;
      res.set_content(R"({"message":"Failed to find specified track","name":"TrackNotFound"})",
                      "application/json");
    });
    s.Get("/ws/2/release/", [](const httplib::Request& req, httplib::Response& res) {
      // The search query carries the album tag, so the tag and not the folder name makes a release
      // known. The id aaaa-1111 from this answer then comes back in the path of the cover request,
      // /release/aaaa-1111/front.
      bool known = req.get_param_value("query").find("Fetched Cover") != std::string::npos;
      res.set_content(known ? R"({"count":1,"releases":[{"id":"aaaa-1111","score":100}]})"
                            : R"({"count":0,"releases":[]})",
                      "application/json");
    });
    s.Get("/ws/2/recording/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"count":0,"offset":0,"recordings":[]})", "application/json");
    });
    // The pattern accepts any release id. The handler runs on a server thread and reads coverBytes
    // without a lock, so a test must not change that member once the service has started.
    s.Get(R"(/release/([^/]+)/front)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(coverBytes, "image/jpeg");
    });
    services.start();
  }

  // A folder of FLAC tracks tagged with the artist, the album, date 2024 and the given titles.
  void addAlbum(const std::string& folder, const std::string& artist, const std::string& album,
                const std::vector<std::string>& titles) {
    // The position in the list becomes both the track tag and the file name prefix: {"Sung",
    // "Quiet"} gives "01 Sung.flac" and "02 Quiet.flac". The leading zero is fixed text, so
    // two-digit prefixes hold for up to nine titles.
    int n = 0;
    for (const auto& title : titles) {
      ++n;
      std::map<std::string, std::string> tags{{"title", title}, {"track", std::to_string(n)}};
      // An empty artist or album leaves the tag out altogether instead of writing an empty one,
      // which the TagMetadata failure case relies on.
      if (!artist.empty()) tags["artist"] = artist;
      if (!album.empty()) tags["album"] = album;
      tags["date"] = "2024";
      makeAudio(joinDir(folder) + "/0" + std::to_string(n) + " " + title + ".flac",
                Audio::Flac16_44, tags, 0.5);
    }
  }

  // Serves for files as well as folders, since it only puts the import folder in front of a
  // relative path.
  std::string joinDir(const std::string& folder) const { return importDir + "/" + folder; }

  // One run on this thread whose log (standard error) goes to `log`.
  std::shared_ptr<const ImportSession> runLogged() {
    ::testing::internal::CaptureStderr();
    // Standard error is captured around run(), which captures standard output itself, so after one
    // call the two streams can be checked apart in log and console.
    auto session = run();
    log = ::testing::internal::GetCapturedStderr();
    return session;
  }

  // One run on this thread; its console goes to `console`.
  std::shared_ptr<const ImportSession> run() {
    // The capture has to be in place before the run begins, and its text is taken while it is
    // still alive.
    CaptureStdout out;
    RunImporter();
    console = out.text();
    // This is whatever session is published now, not necessarily one made by this call. A run that
    // was refused or ended early gives back the earlier pointer, and several tests compare
    // pointers to prove just that.
    return readRunState().session;
  }

  // Declared first because importDir and libraryDir are built from it in the constructor's
  // initialiser list, and members are initialised in the order of declaration.
  TempDir tmp;
  std::string importDir;
  std::string libraryDir;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  FakeBin bin;
  FakeServer services;
  std::string coverBytes;
  std::string console;
  std::string log;
};

// The console is compared as a whole, so an empty folder must give the two frame lines with one
// blank line between them and nothing else. The session is still published, with start and finish
// times in order.
TEST_F(RunImporterTest, EmptyImportFolderPublishesAnEmptySession) {
  auto before = Clock::now();
  auto session = run();
  EXPECT_EQ(console, "=== Starting Import ===\n\n=== Import Complete ===\n");
  ASSERT_TRUE(session);
  EXPECT_THAT(session->Albums, IsEmpty());
  EXPECT_GE(session->StartedAt, before);
  EXPECT_GE(session->FinishedAt, session->StartedAt);
  EXPECT_FALSE(readRunState().running);
}

// Covers one full pass over a folder with something of each kind in it. "Album A" brings its own
// cover, one track with lyrics and one without; the loose track has neither cover nor lyrics, yet
// ends without a warning as well.
TEST_F(RunImporterTest, ImportsAlbumFoldersAndClusteredLooseTracksInNameOrder) {
  addAlbum("Album A", "Artist A", "Album A", {"Sung", "Quiet"});
  makeImage(joinDir("Album A/cover.jpg"));
  writeFile(joinDir("Album A/notes.txt"), "kept\n");
  // A loose track lands in a folder named after its album tag and is imported in the same run.
  makeAudio(joinDir("loose.flac"), Audio::Flac16_44,
            {{"artist", "Other"}, {"album", "Loose Album"}, {"title", "Alone"}, {"date", "2024"}});
  // Passed over without a report entry: tracks only below the top, a link to a folder, a file.
  addAlbum("Nested/CD1", "Artist N", "Nested", {"Deep"});
  // The link's target is relative to the import folder it lies in, so it really leads to Album A.
  // Following it would process the same tracks a second time under the name "Link".
  ASSERT_EQ(::symlink("Album A", joinDir("Link").c_str()), 0);
  writeFile(joinDir("readme.txt"), "hi\n");

  auto session = run();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Albums.size(), 2u) << console;
  const AlbumResult& a = *session->Albums[0];
  const AlbumResult& loose = *session->Albums[1];
  EXPECT_EQ(a.Name, "Album A");
  EXPECT_EQ(loose.Name, "Loose Album");

  const std::string pathA = joinDir("Album A");
  const std::string pathLoose = joinDir("Loose Album");
  EXPECT_TRUE(
      printedInOrder(console, {"=== Starting Import ===",
                               "",
                               "===== Album: Album A =====",
                               "→ Cleaning album tags:",
                               "→ Tagging album metadata:",
                               "→ Fetching synced lyrics from LRCLIB:",
                               "→ Applying ReplayGain to album: " + pathA,
                               "→ Downloading cover art for album: " + pathA,
                               "→ Embedding cover art for album: " + pathA,
                               "→ Moving tracks into library for album: " + pathA,
                               "→ Moving lyrics into library for album: " + pathA,
                               "→ Moving album cover into library for album: " + pathA,
                               "",
                               "===== Album: Loose Album =====",
                               "→ Cleaning album tags:",
                               "→ Downloading cover art for album: " + pathLoose,
                               "Cover art download failed: MusicBrainz release search failed: *",
                               "→ Moving album cover into library for album: " + pathLoose,
                               "",
                               "=== Import Complete ==="}));
  // printedInOrder shows the order of lines but not that nothing comes after the final one, so the
  // last line is checked on its own.
  EXPECT_EQ(splitLines(console).back(), "=== Import Complete ===");
  EXPECT_THAT(console, Not(HasSubstr("Album: Nested")));
  EXPECT_THAT(console, Not(HasSubstr("Album: Link")));
  EXPECT_THAT(console, Not(HasSubstr("Failed to move")));

  EXPECT_EQ(a.Path, pathA);
  EXPECT_EQ(a.TrackCount, 2);
  // The fake beet fails, so the metadata comes from the tags that addAlbum wrote.
  EXPECT_EQ(a.MetadataSource, "file_tags");
  ASSERT_TRUE(a.Metadata);
  EXPECT_EQ(a.Metadata->Artist, "Artist A");
  EXPECT_EQ(a.Metadata->Album, "Album A");
  EXPECT_EQ(a.Metadata->Quality, "FLAC-16bit-44.1kHz");
  // The two tracks split into one with synced lyrics and one the service answered with 404, and a
  // track without lyrics does not count as a warning.
  EXPECT_EQ(a.LyricsStats.Total, 2);
  EXPECT_EQ(a.LyricsStats.Synced, 1);
  EXPECT_EQ(a.LyricsStats.NotFound, 1);
  EXPECT_TRUE(a.CoverArtStats.Found);
  EXPECT_TRUE(a.CoverArtStats.Embedded);
  EXPECT_EQ(a.CoverArtStats.Source, "cover.jpg");
  // A step that ran and found nothing is not a skipped step: the loose album has no cover and no
  // lyrics, but its CoverArt and Lyrics statuses still read as run.
  for (const AlbumResult* r : {&a, &loose}) {
    EXPECT_TRUE(r->Succeeded()) << r->Name;
    EXPECT_FALSE(r->HasWarnings()) << r->Name;
    for (const StepStatus* s :
         {&r->CleanTags, &r->TagMetadata, &r->Lyrics, &r->ReplayGain, &r->CoverArt, &r->Move})
      EXPECT_FALSE(s->Skipped) << r->Name;
  }
  EXPECT_EQ(loose.TrackCount, 1);
  EXPECT_FALSE(loose.CoverArtStats.Found);
  EXPECT_EQ(loose.CoverArtStats.Source, "");

  const std::string folderA = std::string("Artist A/") + kFolder16;
  EXPECT_THAT(filesUnder(libraryDir),
              ElementsAre(folderA + "/01 Sung.flac", folderA + "/01 Sung.lrc",
                          folderA + "/02 Quiet.flac", folderA + "/cover.jpg",
                          "Other/[2024] Loose Album [FLAC-16bit-44.1kHz]/loose.flac"));
  EXPECT_EQ(testing::readFile(libraryDir + "/" + folderA + "/01 Sung.lrc"), kLyrics);
  // The cover went into the tracks before they left the import folder.
  EXPECT_THAT(
      sh("metaflac --list --block-type=PICTURE '" + libraryDir + "/" + folderA + "/02 Quiet.flac'"),
      HasSubstr("Cover (front)"));
  // What is neither track, lyrics nor cover keeps its album folder; an emptied folder goes.
  EXPECT_THAT(filesUnder(importDir),
              ElementsAre("Album A/notes.txt", "Nested/CD1/01 Deep.flac", "readme.txt"));
  // The list of files above cannot show an empty folder, so the removal of the emptied one is
  // checked separately.
  EXPECT_FALSE(exists(pathLoose));
  // Exactly two calls also prove that neither the link nor the nested folder reached the
  // ReplayGain step.
  EXPECT_THAT(bin.calls("rsgain"),
              ElementsAre(ElementsAre("easy", pathA), ElementsAre("easy", pathLoose)));
}

// Two discs tagged as one album land in one library folder. The second disc's tracks never
// replace the first's: they stay in the import folder and the album shows the Move warning.
TEST_F(RunImporterTest, APlacementNeverReplacesAFileOfTheSameRun) {
  // Three equal titles per disc still give three different files through the number prefix, 01 to
  // 03, and the same three names on both discs, so each file of the second disc meets one already
  // placed.
  for (const char* disc : {"Split Disc (Disc 1)", "Split Disc (Disc 2)"}) {
    addAlbum(disc, "Artist S", "Split Disc", {"Track", "Track", "Track"});
    makeImage(joinDir(std::string(disc) + "/cover.jpg"));
  }
  // A track left by an earlier run is replaced, as a re-import updates the album.
  const std::string lib = libraryDir + "/Artist S/[2024] Split Disc [FLAC-16bit-44.1kHz]";
  // This file is in the way just like the first disc's tracks are later, but no placement of this
  // run put it there. That is the difference between being replaced and being kept.
  writeFile(lib + "/01 Track.flac", "an earlier run's");
  const std::string disc1 = testing::readFile(joinDir("Split Disc (Disc 1)/01 Track.flac"));

  auto session = run();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Albums.size(), 2u) << console;
  const AlbumResult& first = *session->Albums[0];
  const AlbumResult& second = *session->Albums[1];
  EXPECT_TRUE(first.Succeeded());
  EXPECT_FALSE(first.HasWarnings()) << console;
  EXPECT_TRUE(second.Succeeded());
  ASSERT_TRUE(second.HasWarnings());
  // The tracks of this disc were refused before its cover, yet the status carries the cover's
  // error: of several failed placements the last one is kept here, while the console has a line
  // for each.
  EXPECT_EQ(second.Move.Err.text(), "already placed by this run: " + lib + "/cover.jpg");

  const std::string dir2 = joinDir("Split Disc (Disc 2)");
  EXPECT_TRUE(printedInOrder(
      console, {"===== Album: Split Disc (Disc 2) =====",
                "Failed to move track: " + dir2 +
                    "/01 Track.flac already placed by this run: " + lib + "/01 Track.flac",
                "Failed to move track: " + dir2 + "/03 Track.flac *",
                "Failed to cover image: " + dir2 + "/cover.jpg already placed by this run: " + lib +
                    "/cover.jpg"}));
  EXPECT_THAT(filesUnder(libraryDir),
              ElementsAre("Artist S/[2024] Split Disc [FLAC-16bit-44.1kHz]/01 Track.flac",
                          "Artist S/[2024] Split Disc [FLAC-16bit-44.1kHz]/02 Track.flac",
                          "Artist S/[2024] Split Disc [FLAC-16bit-44.1kHz]/03 Track.flac",
                          "Artist S/[2024] Split Disc [FLAC-16bit-44.1kHz]/cover.jpg"));
  EXPECT_NE(testing::readFile(lib + "/01 Track.flac"), "an earlier run's");
  EXPECT_THAT(filesUnder(importDir),
              ElementsAre("Split Disc (Disc 2)/01 Track.flac", "Split Disc (Disc 2)/02 Track.flac",
                          "Split Disc (Disc 2)/03 Track.flac", "Split Disc (Disc 2)/cover.jpg"));
}

// A loose track whose tags cannot be read is passed over with one line; clustering and the run
// go on around it.
TEST_F(RunImporterTest, AnUnreadableLooseTrackIsPassedOverAndTheRunGoesOn) {
  // The readable tracks sort on both sides of Thumbs.mp3, so an error that ended the clustering
  // early would lose at least one of the two albums.
  makeAudio(joinDir("a.flac"), Audio::Flac16_44,
            {{"artist", "Artist A"}, {"album", "Album A"}, {"title", "One"}, {"date", "2024"}});
  writeFile(joinDir("Thumbs.mp3"), "not audio at all\n");
  makeAudio(joinDir("z.flac"), Audio::Flac16_44,
            {{"artist", "Artist Z"}, {"album", "Album Z"}, {"title", "One"}, {"date", "2024"}});

  auto session = runLogged();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Albums.size(), 2u) << console;
  EXPECT_EQ(session->Albums[0]->Name, "Album A");
  EXPECT_EQ(session->Albums[1]->Name, "Album Z");
  EXPECT_TRUE(printedInOrder(
      console,
      {"=== Starting Import ===",
       "Leaving loose track where it is: " + joinDir("Thumbs.mp3") + " reading tags: *",
       "===== Album: Album A =====", "===== Album: Album Z =====", "=== Import Complete ==="}));
  auto lines = splitLines(console);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Thumbs") != l.npos; }),
            1);
  // That log line belongs to a failure of the clustering as a whole, as with an import folder that
  // cannot be opened. One bad track must not be treated as that.
  EXPECT_THAT(log, Not(HasSubstr("Failed to cluster")));
  EXPECT_THAT(filesUnder(importDir), ElementsAre("Thumbs.mp3"));
}

// In move mode a library on another file system takes no file; the run says so once, at its start.
TEST_F(RunImporterTest, LibraryOnAnotherFileSystemIsSaidOnceInMoveMode) {
  // The first run is the counter-check: with both folders on one file system the note must not
  // appear.
  addAlbum("Album A", "Artist A", "Album A", {"Quiet"});
  const std::string note =
      "Note: IMPORT_DIR and LIBRARY_DIR are on different file systems, so no file can be moved "
      "into the library; set COPYMODE=true to copy instead";
  run();
  EXPECT_THAT(console, Not(HasSubstr("Note:")));

  // Album B is put into the import folder before the library changes file system. Its move then
  // fails, so it is still there for the copy mode run at the end.
  addAlbum("Album B", "Artist B", "Album B", {"Quiet"});
  TW_TMPFS_OR_SKIP(fs, libraryDir);
  run();
  EXPECT_TRUE(
      printedInOrder(console, {"=== Starting Import ===", note, "Failed to move track: *"}));
  // This is the system's error for a rename or link across file systems, so it proves that the
  // move failed for the expected reason.
  EXPECT_THAT(console, HasSubstr(": invalid cross-device link\n"));
  auto lines = splitLines(console);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), note), 1);

  // Copying has to work where moving could not: the same album that failed a moment ago is now
  // placed, and the note is gone.
  setEnv("COPYMODE", "true");
  run();
  EXPECT_THAT(console, Not(HasSubstr("Note:")));
  EXPECT_TRUE(exists(libraryDir + "/Artist B/[2024] Album B [FLAC-16bit-44.1kHz]/01 Quiet.flac"));
}

// Two albums without a local cover separate the two outcomes. The release search knows only the
// tag "Fetched Cover", so one album gets its cover from the service, and the other goes on without
// one and without a failed step or a warning.
TEST_F(RunImporterTest, CoverIsDownloadedWhenMissingAndItsAbsenceIsNoFailure) {
  addAlbum("Bare", "Artist B", "Bare", {"One"});
  addAlbum("Fetched", "Artist F", "Fetched Cover", {"One"});

  auto session = run();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Albums.size(), 2u) << console;
  const AlbumResult& bare = *session->Albums[0];
  const AlbumResult& fetched = *session->Albums[1];

  EXPECT_TRUE(printedInOrder(
      console,
      {"===== Album: Bare =====", "Cover art download failed: MusicBrainz release search failed: *",
       "===== Album: Fetched ====="}));
  EXPECT_TRUE(bare.Succeeded());
  EXPECT_FALSE(bare.CoverArt.Failed());
  EXPECT_FALSE(bare.HasWarnings());
  EXPECT_FALSE(bare.CoverArtStats.Found);
  EXPECT_FALSE(bare.CoverArtStats.Embedded);

  EXPECT_TRUE(fetched.Succeeded());
  EXPECT_TRUE(fetched.CoverArtStats.Found);
  EXPECT_TRUE(fetched.CoverArtStats.Embedded);
  EXPECT_EQ(fetched.CoverArtStats.Source, "cover.jpg");
  // Comparing bytes shows that the downloaded image was stored unchanged beside the tracks, in
  // addition to being embedded in them.
  EXPECT_EQ(testing::readFile(libraryDir +
                              "/Artist F/[2024] Fetched Cover [FLAC-16bit-44.1kHz]/cover.jpg"),
            coverBytes);
  EXPECT_THAT(filesUnder(importDir), IsEmpty());
}

// A placement error does not end the album's move step: the track, the lyrics and the cover are
// each tried, each gets its own line, and each file stays where it was.
TEST_F(RunImporterTest, FailedPlacementsAreWarningsAndLeaveTheFilesBehind) {
  addAlbum("Album A", "Artist A", "Album A", {"Sung"});
  makeImage(joinDir("Album A/cover.jpg"));
  // The artist folder cannot be made: a file holds its name.
  writeFile(libraryDir + "/Artist A", "in the way\n");

  auto session = run();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Albums.size(), 1u) << console;
  const AlbumResult& a = *session->Albums[0];
  const std::string dir = joinDir("Album A");
  EXPECT_TRUE(printedInOrder(
      console, {"Failed to move track: " + dir + "/01 Sung.flac *",
                "Failed to move lyrics: " + dir + "/01 Sung.lrc *",
                "Failed to cover image: " + dir + "/cover.jpg *", "=== Import Complete ==="}));
  // Success and a failed Move go together: only a fatal step makes Succeeded() false, while a
  // failed placement shows as a warning.
  EXPECT_TRUE(a.Succeeded());
  EXPECT_TRUE(a.HasWarnings());
  ASSERT_TRUE(a.Move.Failed());
  EXPECT_THAT(a.Move.Err.text(), HasSubstr("Artist A"));
  // The lyrics file was not part of the set-up. The run wrote it next to the track, and it stays
  // there because its placement failed too.
  EXPECT_THAT(filesUnder(importDir),
              ElementsAre("Album A/01 Sung.flac", "Album A/01 Sung.lrc", "Album A/cover.jpg"));
}

TEST_F(RunImporterTest, FolderThatCannotBeScannedIsPrintedAndMakesNoReport) {
  // The first album's ReplayGain takes the second album's folder away after the listing, before
  // the second album begins: one album after the other.
  ScopedEnv oneByOne("IMPORT_WORKERS", "1");
  const std::string gone = joinDir("B Gone");
  // The script runs while the first album is at its ReplayGain step. "A First" sorts before "B
  // Gone", so the second folder was already listed but not yet opened when it disappears.
  bin.script("rsgain", "rm -rf '" + gone + "'");
  addAlbum("A First", "Artist A", "Album A", {"Quiet"});
  addAlbum("B Gone", "Artist B", "Album B", {"Quiet"});

  auto session = runLogged();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Albums.size(), 1u) << console;
  EXPECT_EQ(session->Albums[0]->Name, "A First");
  // The path appears twice because the line names the folder and the error text names it again.
  // The blank line and the closing line right after it show that the run ended normally.
  EXPECT_THAT(console, HasSubstr("\nSkipping (error scanning): " + gone + " open " + gone +
                                 ": no such file or directory\n\n=== Import Complete ===\n"));
  EXPECT_THAT(log, Not(HasSubstr("Skipping")));
}

// The names hold what tends to break a command line or a path: a leading dash, both kinds of
// quotes, an ampersand, angle brackets and a character outside ASCII. Folder, file and tags each
// carry some of them.
TEST_F(RunImporterTest, OddFolderAndFileNamesPassEveryStep) {
  const std::string name = "-Odd \"Q\" & <b> ☃";
  const std::string dir = joinDir(name);
  makeAudio(dir + "/-01 it's \"q\".flac", Audio::Flac16_44,
            {{"artist", "A&B \"x\""}, {"album", "Live: <b>?"}, {"title", "Sung"}, {"date", "2024"}});
  makeImage(dir + "/cover.jpg");

  auto session = run();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Albums.size(), 1u) << console;
  const AlbumResult& a = *session->Albums[0];
  EXPECT_EQ(a.Name, name);
  EXPECT_TRUE(a.Succeeded());
  EXPECT_FALSE(a.HasWarnings()) << console;
  EXPECT_EQ(a.LyricsStats.Synced, 1);
  EXPECT_TRUE(a.CoverArtStats.Embedded);

  // The tags are cleaned for use as folder names: in "Live: <b>?" the colon becomes a dash and the
  // angle brackets and question mark go, leaving "Live- b", and A&B "x" loses its quotes. The file
  // name is not cleaned and keeps its own.
  const std::string folder = "A&B x/[2024] Live- b [FLAC-16bit-44.1kHz]";
  const std::string placed = libraryDir + "/" + folder + "/-01 it's \"q\".flac";
  EXPECT_THAT(console, HasSubstr("\n→ Moving: " + dir + "/-01 it's \"q\".flac → " + placed + "\n"));
  EXPECT_THAT(filesUnder(libraryDir),
              ElementsAre(folder + "/-01 it's \"q\".flac", folder + "/-01 it's \"q\".lrc",
                          folder + "/cover.jpg"));
  // The whole path arrives as one argument, so no shell split it at the spaces or took the quotes
  // away.
  EXPECT_THAT(bin.calls("rsgain"), ElementsAre(ElementsAre("easy", dir)));
  EXPECT_FALSE(exists(dir));
}

// Upper-case TRUE must count as well. Files stay in the import folder in this mode, so a second
// run meets its own earlier results on both sides and still has to end without warnings.
TEST_F(RunImporterTest, CopyModeLinksIntoTheLibraryAndTheNextRunImportsAgain) {
  setEnv("COPYMODE", "TRUE");
  addAlbum("Album A", "Artist A", "Album A", {"Sung"});
  makeImage(joinDir("Album A/cover.jpg"));

  auto first = run();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Albums.size(), 1u) << console;
  EXPECT_TRUE(first->Albums[0]->Succeeded());
  const std::vector<std::string> names{"01 Sung.flac", "01 Sung.lrc", "cover.jpg"};
  std::vector<std::string> inImport;
  for (const auto& n : names) inImport.push_back("Album A/" + n);
  // The set-up made only the track and the cover; the .lrc was added by the run and stays beside
  // its track.
  EXPECT_EQ(filesUnder(importDir), inImport);
  const std::string lib = libraryDir + "/Artist A/" + kFolder16;
  // Equal inode numbers mean that the library entry is a hard link and not a second copy, so the
  // bytes are stored once.
  for (const auto& n : names) EXPECT_EQ(inode(lib + "/" + n), inode(joinDir("Album A/" + n))) << n;

  auto second = run();
  ASSERT_TRUE(second);
  // Different pointers prove that the second run published a session of its own, so the checks
  // below do not look at the first one again.
  ASSERT_NE(second, first);
  ASSERT_EQ(second->Albums.size(), 1u) << console;
  const AlbumResult& again = *second->Albums[0];
  EXPECT_TRUE(again.Succeeded());
  EXPECT_FALSE(again.HasWarnings());
  // The lyrics file left by the first run is found beside the track, which is why this counts as
  // AlreadyHad and not as Synced.
  EXPECT_EQ(again.LyricsStats.AlreadyHad, 1);
  EXPECT_EQ(filesUnder(importDir), inImport);
}

// Without both folders a run ends before its first console line and publishes nothing, so the page
// keeps showing the last result.
TEST_F(RunImporterTest, MissingConfigurationLogsAndKeepsTheLastSession) {
  auto last = run();
  ASSERT_TRUE(last);
  struct Case {
    const char* set;
    const char* unset;
  };
  for (auto c : {Case{"IMPORT_DIR", "LIBRARY_DIR"}, Case{"LIBRARY_DIR", "IMPORT_DIR"}}) {
    SCOPED_TRACE(c.unset);
    // The variable is missing only until the end of this pass of the loop, when it gets its value
    // back. Each case therefore lacks exactly one of the two.
    ScopedEnv gone(c.unset);
    auto session = runLogged();
    EXPECT_THAT(log, HasSubstr(" IMPORT_DIR and LIBRARY_DIR must be set\n"));
    EXPECT_EQ(console, "");
    EXPECT_EQ(session, last);
    EXPECT_FALSE(readRunState().running);
  }
  // An empty value counts as missing, so the session pointer is again the old one.
  ScopedEnv empty("LIBRARY_DIR", "");
  EXPECT_EQ(run(), last);
}

// Unlike missing configuration, an import folder that cannot be opened still counts as a run: it
// prints its first line, logs the error and replaces the session with an empty one, but the
// closing line is not printed.
TEST_F(RunImporterTest, UnreadableImportFolderPublishesAnEmptySession) {
  const std::string missing = tmp / "missing";
  setEnv("IMPORT_DIR", missing);
  auto before = readRunState().session;
  auto session = runLogged();
  EXPECT_THAT(log, HasSubstr(" Failed to cluster top-level audio files: open " + missing +
                             ": no such file or directory\n"));
  EXPECT_EQ(console, "=== Starting Import ===\n");
  ASSERT_TRUE(session);
  EXPECT_NE(session, before);
  EXPECT_THAT(session->Albums, IsEmpty());
  EXPECT_NE(session->FinishedAt, TimePoint{});
}

// --- a step that stops the album ---

struct FatalCase {
  // Must be the step name as AlbumResult::FatalStep spells it. It also selects the status in
  // statusOf() and becomes the test's name suffix, so it has to be a valid identifier.
  const char* step;
  std::function<void(FakeBin&)> breakIt;  // makes the step fail for the album "A Failing"
  // Needed where the cover step is to fail: without an image in the folder there would be nothing
  // to embed, since the fake release search does not know "Album A".
  bool withCover;
  std::vector<std::string> notRun;  // status names that must read skipped
  const char* errPrefix;
  const char* line;  // the console's failure line, up to the error
};

// GoogleTest finds this by argument type and prints the step's name for a parameter instead of its
// raw bytes.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.step; }

// Returns a reference into the given result, so that result must outlive its use. A name that
// matches none of the comparisons ends up at Move, so a misspelt step is not noticed here.
StepStatus& statusOf(AlbumResult& r, const std::string& name) {
  if (name == "CleanTags") return r.CleanTags;
  if (name == "TagMetadata") return r.TagMetadata;
  if (name == "Lyrics") return r.Lyrics;
  if (name == "ReplayGain") return r.ReplayGain;
  if (name == "CoverArt") return r.CoverArt;
  return r.Move;
}

class FatalStepTest : public RunImporterTest, public ::testing::WithParamInterface<FatalCase> {};

// The failing album sorts first and a sound one follows it, which shows that the stop is confined
// to the one album. The same checks serve for all cases; what differs between steps comes from the
// parameter or the branches below.
TEST_P(FatalStepTest, StopsOnlyThatAlbumAndKeepsItsFiles) {
  const FatalCase& c = GetParam();
  c.breakIt(bin);
  // No tool has to be broken for this case. The fixture's beet already fails, so tracks without
  // artist and album tags leave nothing to take the metadata from.
  if (std::string(c.step) == "TagMetadata") {
    addAlbum("A Failing", "", "", {"Sung", "Quiet"});  // no artist or album tag
  } else {
    addAlbum("A Failing", "Artist A", "Album A", {"Sung", "Quiet"});
  }
  if (c.withCover) makeImage(joinDir("A Failing/cover.jpg"));
  addAlbum("B Fine", "Artist B", "Album B", {"Quiet"});

  auto session = run();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Albums.size(), 2u) << console;
  AlbumResult& failed = *session->Albums[0];
  const AlbumResult& fine = *session->Albums[1];

  EXPECT_EQ(failed.FatalStep, c.step);
  EXPECT_FALSE(failed.Succeeded());
  const StepStatus& fatal = statusOf(failed, c.step);
  ASSERT_TRUE(fatal.Failed());
  EXPECT_THAT(fatal.Err.text(), ::testing::StartsWith(c.errPrefix));
  for (const char* name :
       {"CleanTags", "TagMetadata", "Lyrics", "ReplayGain", "CoverArt", "Move"}) {
    // Each of the six statuses is checked both ways: a step listed in notRun must read skipped,
    // and a step not listed, including the one that failed, must not.
    bool skipped = std::count(c.notRun.begin(), c.notRun.end(), name) > 0;
    EXPECT_EQ(statusOf(failed, name).Skipped, skipped) << name;
    if (skipped) {
      EXPECT_FALSE(statusOf(failed, name).Failed()) << name;
    }
  }
  // The failure line is the album's last: the next album follows at once.
  const std::string line = std::string(c.line) + " " + fatal.Err.text() + "\n";
  EXPECT_THAT(console, HasSubstr("===== Album: A Failing =====\n"));
  EXPECT_THAT(console, HasSubstr(line + "\n===== Album: B Fine =====\n"));

  EXPECT_TRUE(exists(joinDir("A Failing/01 Sung.flac")));
  EXPECT_TRUE(exists(joinDir("A Failing/02 Quiet.flac")));
  EXPECT_TRUE(fine.Succeeded());
  EXPECT_TRUE(exists(libraryDir + "/Artist B/[2024] Album B [FLAC-16bit-44.1kHz]/01 Quiet.flac"));
  // The only file in the library belongs to the second album, so nothing of the failed one was
  // placed before it stopped.
  EXPECT_THAT(filesUnder(libraryDir), ElementsAre(::testing::StartsWith("Artist B/")));

  // The stop comes before the lyrics step, so its counters are still zero and no metadata or
  // source is recorded.
  if (std::string(c.step) == "TagMetadata") {
    EXPECT_FALSE(failed.Metadata);
    EXPECT_EQ(failed.MetadataSource, "");
    EXPECT_EQ(failed.LyricsStats.Total, 0);
  } else {
    ASSERT_TRUE(failed.Metadata);
    EXPECT_EQ(failed.MetadataSource, "file_tags");
    // The lyrics step ran before the stop, and its file stays with the tracks.
    EXPECT_EQ(failed.LyricsStats.Total, 2);
    EXPECT_TRUE(exists(joinDir("A Failing/01 Sung.lrc")));
  }
  // The cover was there and only the embedding failed, so Found and Source keep their values while
  // Embedded stays false.
  if (std::string(c.step) == "CoverArt") {
    EXPECT_TRUE(failed.CoverArtStats.Found);
    EXPECT_FALSE(failed.CoverArtStats.Embedded);
    EXPECT_EQ(failed.CoverArtStats.Source, "cover.jpg");
  }
}

// The later the failing step, the shorter the list of skipped ones: four after TagMetadata, two
// after ReplayGain and one after CoverArt. Each script fails only when "Failing" occurs in its
// arguments, which the folder name brings in, so "B Fine" passes through the same tools.
INSTANTIATE_TEST_SUITE_P(
    Steps, FatalStepTest,
    ::testing::Values(
        FatalCase{"TagMetadata",
                  [](FakeBin&) {},
                  false,
                  {"Lyrics", "ReplayGain", "CoverArt", "Move"},
                  "metadata lookup failed: no MusicBrainz match",
                  "Metadata failed, skipping album:"},
        FatalCase{
            "ReplayGain",
            [](FakeBin& bin) { bin.script("rsgain", "case \"$2\" in *Failing*) exit 3;; esac"); },
            false,
            {"CoverArt", "Move"},
            "exit status 3",
            "ReplayGain failed, skipping album:"},
        FatalCase{"CoverArt",
                  [](FakeBin& bin) {
                    // Only the import of a picture into the failing album is refused; other calls
                    // go on to the real tool, because the run uses metaflac for more than covers.
                    // The absolute path in exec keeps the script from finding itself again through
                    // PATH.
                    bin.script(
                        "metaflac",
                        "for a in \"$@\"; do case \"$a\" in --import-picture-from=*)\n"
                        "  case \"$*\" in *Failing*) echo 'no picture' >&2; exit 1;; esac;;\n"
                        "esac; done\nexec /usr/bin/metaflac \"$@\"");
                  },
                  true,
                  {"Move"},
                  "metaflac --import-picture-from failed:",
                  "Cover embed failed, skipping album:"}),
    [](const auto& info) { return std::string(info.param.step); });

// --- the run state ---

TEST_F(RunImporterTest, AClaimedRunMakesAnotherReturnAtOnce) {
  // The album is there so that a run that went ahead would be noticed: it would print lines and
  // move the track away.
  addAlbum("Album A", "Artist A", "Album A", {"Sung"});
  auto before = readRunState().session;
  ASSERT_TRUE(claimRun());
  auto session = run();
  // The claim was made by this test and not by a run, so nothing else gives it back. Left in
  // place, it would make later runs in this process return at once.
  endRun();
  EXPECT_EQ(console, "");
  EXPECT_EQ(session, before);
  EXPECT_TRUE(exists(joinDir("Album A/01 Sung.flac")));
}

// The console's line before ReplayGain throws, as a library might inside a step.
class throwingConsole : public consoleReporter {
 public:
  // Throws before handing on to the base class, so the steps before ReplayGain have really been
  // done and the exception passes through a run in the middle of an album.
  void stepStarting(const stepEntry& step) override {
    if (step.Step == albumStep::ReplayGain) throw std::runtime_error("thrown inside a step");
    consoleReporter::stepStarting(step);
  }
};

TEST_F(RunImporterTest, AnExceptionEndsTheRunWithALogLineAndReleasesTheFlag) {
  addAlbum("Album A", "Artist A", "Album A", {"Quiet"});
  auto before = readRunState().session;
  throwingConsole throwing;
  ::testing::internal::CaptureStderr();
  {
    CaptureStdout out;
    // The exception must be caught inside the run. On a background thread an escaping one would
    // end the whole process.
    EXPECT_NO_THROW(RunImporterWith(throwing));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" import run failed: thrown inside a step\n"));
  EXPECT_FALSE(readRunState().running);
  EXPECT_EQ(readRunState().session, before) << "an aborted run publishes nothing";

  // The same album is imported by an ordinary run right afterwards, which shows that the flag was
  // released and that the aborted run left the folder in a usable state.
  auto session = run();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Albums.size(), 1u) << console;
  EXPECT_TRUE(session->Albums[0]->Succeeded());
}

// One request with `method` through `handler`, as the route table hands it over.
httpResponse ask(void (*handler)(const httpRequest&, httpResponse&), const std::string& method) {
  // Only the method is filled in, so the handlers are tested on that alone and the rest of the
  // request keeps its defaults.
  httpRequest req;
  req.method = method;
  httpResponse res;
  handler(req, res);
  return res;
}

// Methods are compared with case, so "post" is refused like GET. The refused requests must also
// have no effect: the run flag is down and the session pointer is unchanged after them.
TEST_F(RunImporterTest, HandleRunAcceptsOnlyPost) {
  auto before = readRunState().session;
  for (const char* method : {"GET", "HEAD", "PUT", "post"}) {
    httpResponse res = ask(handleRun, method);
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.body, "POST only\n") << method;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << method;
  }
  EXPECT_FALSE(readRunState().running);
  EXPECT_EQ(readRunState().session, before);

  httpResponse res;
  std::string console;
  {
    CaptureStdout out;
    res = ask(handleRun, "POST");
    // The run goes on in the background and publishes its session there.
    EXPECT_TRUE(waitFor([&] {
      // Both conditions are read from one snapshot. The flag alone would not do, since it is also
      // down before a run begins; the new session shows that this run has got to its end.
      auto s = readRunState();
      return s.session != before && !s.running;
    }));
    console = out.text();
  }
  // 303 makes the browser load "/" with GET, so reloading the page does not post the form again.
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/");
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(console, "=== Starting Import ===\n\n=== Import Complete ===\n");
}

TEST_F(RunImporterTest, RunsNeverOverlap) {
  // rsgain holds the first run until the test lets it go.
  const std::string started = tmp / "started";
  const std::string release = tmp / "release";
  // The file "started" tells the test that the run has reached ReplayGain. The wait for "release"
  // is limited to 1000 rounds of 0.01 s, about ten seconds, so the script ends even if the test
  // never gets to write it.
  bin.script("rsgain", "touch '" + started + "'\ni=0\nwhile [ ! -e '" + release +
                           "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done");
  addAlbum("Album A", "Artist A", "Album A", {"Quiet"});

  CaptureStdout out;
  std::thread first(RunImporter);
  ASSERT_TRUE(waitFor([&] { return exists(started); }));
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) others.emplace_back(RunImporter);
  for (auto& t : others) t.join();  // returned while the first run still works
  // A POST during a run gets the same redirect as one that starts a run, so the answer alone does
  // not tell the two apart.
  EXPECT_EQ(ask(handleRun, "POST").status, 303);
  EXPECT_TRUE(readRunState().running);
  EXPECT_FALSE(exists(release));

  writeFile(release, "");
  first.join();
  // Gives a run wrongly started by the POST time to print its first line, which the count below
  // would then find.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto lines = splitLines(out.text());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== Starting Import ==="), 1) << out.text();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "===== Album: Album A ====="), 1);
  EXPECT_FALSE(readRunState().running);
}

// GET /run/status as the page script reads it.
std::string statusAnswer() {
  // The header checks sit here so that each status answer a test reads is covered. no-store
  // matters because the page polls, and a cached answer would show old progress.
  httpResponse res = ask(handleRunStatus, "GET");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  return res.body;
}

// While it works, the run tells the page which album it is on and how many of its albums are
// done; a folder without tracks at its top is no album of the run.
TEST_F(RunImporterTest, PublishesHowFarItIs) {
  // rsgain holds each album until the test lets it go on, one album after the other.
  ScopedEnv oneByOne("IMPORT_WORKERS", "1");
  const std::string at = tmp / "at";
  // The script writes the folder it was given and then waits until the test deletes that file. The
  // same file thus reports which album is held and, by its removal, lets the run go on.
  bin.script("rsgain", "echo \"$2\" > '" + at + "'\nwhile [ -e '" + at +
                           "' ]; do sleep 0.01; done");
  addAlbum("Album A", "Artist A", "Album A", {"Quiet"});
  addAlbum("Album B", "Artist B", "Album B", {"Quiet"});
  addAlbum("Nested/CD1", "Artist N", "Nested", {"Deep"});
  // The content is compared as a whole, including the newline that echo adds, so a file still
  // being written or naming the other album does not match.
  auto heldAt = [&](const std::string& folder) {
    return waitFor([&] { return testing::readFile(at) == joinDir(folder) + "\n"; });
  };

  CaptureStdout out;
  // POST /run: the run is claimed before the answer, so the page loaded next shows it.
  EXPECT_EQ(ask(handleRun, "POST").status, 303);
  EXPECT_TRUE(readRunState().running);
  ASSERT_TRUE(heldAt("Album A"));
  RunState state = readRunState();
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.progress.album, "Album A");
  EXPECT_EQ(state.progress.done, 0);
  // Three folders lie in the import folder, but Nested has its tracks one level down and is left
  // out of the total.
  EXPECT_EQ(state.progress.total, 2);
  EXPECT_EQ(statusAnswer(), "{\"running\":true,\"album\":\"Album A\",\"done\":0,\"total\":2}\n");
  ::unlink(at.c_str());

  ASSERT_TRUE(heldAt("Album B"));
  state = readRunState();
  EXPECT_EQ(state.progress.album, "Album B");
  // The count goes up only when an album has ended: one done while Album B is held, not two.
  EXPECT_EQ(state.progress.done, 1);
  EXPECT_EQ(state.progress.total, 2);
  ::unlink(at.c_str());

  ASSERT_TRUE(waitFor([] { return !readRunState().running; }));
  state = readRunState();
  EXPECT_FALSE(state.running);
  // The progress is cleared together with the flag, so the page shows no album name from a run
  // that is over. The results are found in the session from then on.
  EXPECT_EQ(state.progress.total, 0);
  EXPECT_EQ(state.progress.album, "");
  ASSERT_TRUE(state.session);
  EXPECT_EQ(state.session->Albums.size(), 2u);
  EXPECT_EQ(statusAnswer(), "{\"running\":false,\"album\":\"\",\"done\":0,\"total\":0}\n");
}

// The counterpart of the POST-only rule for starting a run: a POST to the status handler is
// refused and starts nothing, and lower-case "get" does not pass for GET.
TEST_F(RunImporterTest, StatusIsReadOnly) {
  for (const char* method : {"POST", "PUT", "get"}) {
    httpResponse res = ask(handleRunStatus, method);
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.body, "GET only\n") << method;
  }
  EXPECT_FALSE(readRunState().running);
}

}  // namespace
}  // namespace tw
