/*
 * Checks the monitor by calling single passes directly, without its background loop, against a
 * fake slskd daemon, and compares the log lines, the requests and the state of the jobs. A test
 * registers a folder, tells the daemon which transfers to list, runs pass() and looks at what is
 * still pending. The registry is shared by the whole process, so the fixture empties it after each
 * test. The settings come from environment variables that the code reads anew at each pass, so a
 * test can set them at any time before it. Imports run in the background, and their results may be
 * read only after waitDone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "testing/import_helpers.h"  // filesUnder
#include "monitor/monitor.h"
#include "monitor/registry.h"
#include "testing/capture_log.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::exists;
using testing::filesUnder;
using testing::FakeSlskd;
using testing::FakeTransfer;
using testing::ScopedEnv;
using testing::TempDir;
using Lines = std::vector<std::string>;

// A peer's folder of `n` FLAC files under the remote directory `remote` (backslashes).
albumFolder folderOf(const std::string& user, const std::string& remote, int n) {
  albumFolder f;
  f.Username = user;
  // fileDir wants a file's name, so a dummy one is appended. The result has forward slashes,
  // "M\Artist\One" giving "M/Artist/One", while the file names below keep their backslashes.
  f.Dir = fileDir(remote + "\\x");
  f.Quality = 5;
  for (int i = 1; i <= n; i++) {
    slskdFile file;
    // The names come out as 01.flac, 02.flac and so on, two digits wide as long as n is at most 9.
    file.Filename = remote + "\\0" + std::to_string(i) + ".flac";
    // Sizes run from 1001 upwards, so each file has its own and a file counted as in place must
    // match it.
    file.Size = 1000 + i;
    f.Files.push_back(file);
  }
  return f;
}

// Repeats the remote names exactly as queued, because the monitor pairs transfers with queued
// files by that string. The local name stays empty, so the place on disk is worked out from the
// remote one.
std::vector<FakeTransfer> transfersOf(const albumFolder& f, const std::string& state) {
  std::vector<FakeTransfer> out;
  for (const auto& file : f.Files) out.push_back({file.Filename, file.Size, state, ""});
  return out;
}

// Polls for about ten seconds at most, 1000 times 10 ms, and returns false on a job that never
// ends, so the test fails instead of hanging.
bool waitDone(const std::shared_ptr<fetchEntry>& job) {
  for (int i = 0; i < 1000; i++) {
    if (job->done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct MonitorTest : ::testing::Test {
  // Comes first because url, initialised next, needs the daemon's address.
  FakeSlskd fake;
  ScopedEnv url{"SLSKD_URL", fake.url()};
  ScopedEnv key{"SLSKD_API_KEY"};
  // With one argument the variable is unset for the test. Both folder variables have to be
  // cleared, since the second is used when the first is empty.
  ScopedEnv downloads{"SLSKD_DOWNLOAD_DIR"};
  ScopedEnv slskdsOwn{"SLSKD_DOWNLOADS_DIR"};
  // Imports started by a pass stop at once, before touching anything.
  ScopedEnv library{"LIBRARY_DIR"};

  ~MonitorTest() override {
    // Walks a copy of the registry, so removing entries inside the loop is harmless. A download
    // left behind would be checked by the next test's pass as well.
    for (const auto& [mbid, pd] : snapshotPendingDownloads()) removePendingDownload(pd);
  }

  // Captures only what is logged during this pass; lines from earlier registrations are not among
  // them.
  Lines pass() {
    testing::CaptureLog log;
    checkPendingDownloads();
    return log.lines();
  }

  // The job's own album is "Album " plus the id. The monitor's log lines use the name given at
  // registration instead, which is why they say just "Album" for downloads made by pending().
  std::shared_ptr<fetchEntry> job(const std::string& mbid) {
    return newFetchEntry(mbid, "Artist", "Album " + mbid);
  }

  // The folder pending under `mbid` as "Album" by "Artist", with a job of its own.
  std::shared_ptr<fetchEntry> pending(const std::string& mbid, const albumFolder& f) {
    auto entry = job(mbid);
    registerDownload(mbid, "Artist", "Album", f, entry);
    return entry;
  }

  // SLSKD_DOWNLOAD_DIR set to a fresh folder.
  std::string useDownloadDir() {
    downloadDir.emplace("SLSKD_DOWNLOAD_DIR", dl.path());
    return dl.path();
  }

  // The peer shares the folder's files (bytes of their sizes); the daemon writes them into the
  // download folder as their transfers succeed.
  void share(const albumFolder& f) {
    // This tells the daemon where to write, whereas useDownloadDir() tells the monitor where to
    // look. A test whose files are to be found needs both.
    fake.setDownloadDir(dl.path());
    for (const auto& file : f.Files)
      fake.shareFile(f.Username, file.Filename, std::string(file.Size, 'x'));
  }

  TempDir dl;
  // Declared after dl and the variables cleared above, so its setting ends first, before the
  // folder goes away.
  std::optional<ScopedEnv> downloadDir;
};

TEST_F(MonitorTest, RegistrationWithOrWithoutAJob) {
  auto given = job("mb-1");
  given->appendLog("fetch line");
  testing::CaptureLog log;
  // The quotes in the album name show that names are escaped in the log line.
  registerDownload("mb-1", "Artist", "Album \"One\"", folderOf("peer", "M\\Artist\\One", 3), given);
  registerDownload("mb-2", "Artist", "Two", folderOf("other peer", "M\\Artist\\Two", 2), nullptr);
  EXPECT_EQ(
      log.lines(),
      (Lines{"[monitor] registered: \"Album \\\"One\\\"\" by Artist (mbid: mb-1, peer: peer, 3 "
             "files)",
             "[monitor] registered: \"Two\" by Artist (mbid: mb-2, peer: other peer, 2 files)"}));
  // A job handed in gets no further line from the registration; only a job made by the
  // registration starts with "Queued ...".
  EXPECT_EQ(given->snapshot().Log, Lines{"fetch line"});

  // Registered without a job, the download got a new one, which can be looked up by its MBID.
  auto created = findFetchEntry("mb-2");
  ASSERT_NE(created, nullptr);
  fetchSnapshot s = created->snapshot();
  EXPECT_EQ(s.Artist, "Artist");
  EXPECT_EQ(s.Album, "Two");
  EXPECT_EQ(s.Log, Lines{"Queued 2 files from other peer — waiting for download"});
  EXPECT_FALSE(s.Done);

  auto pending = snapshotPendingDownloads();
  // The size is asserted first because operator[] below would quietly add an empty entry for a
  // missing id.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending["mb-1"].Entry, given);
  EXPECT_EQ(pending["mb-1"].Dir, "M/Artist/One");
  EXPECT_EQ(pending["mb-1"].Files.size(), 3u);
  EXPECT_EQ(pending["mb-2"].Entry, created);

  // The same MBID again: only the later download is pending.
  registerDownload("mb-1", "Artist", "One", folderOf("third", "D\\One", 1), given);
  // The registry holds one download per MBID, so the count stays at two and the peer is now
  // "third".
  pending = snapshotPendingDownloads();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending["mb-1"].Username, "third");
}

// The pass returns before its "checking" line and before any request.
TEST_F(MonitorTest, AnEmptyRegistryMakesASilentPass) {
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(MonitorTest, OneTransfersRequestPerPeerPerPass) {
  for (const char* id : {"a", "b", "c"})
    registerDownload(id, "Artist", id, folderOf("peer one", std::string("M\\") + id, 2), job(id));
  registerDownload("d", "Artist", "d", folderOf("peer/two", "M\\d", 2), job("d"));
  // Peer one lists a directory that none of its three downloads wants. Nothing is set for
  // peer/two, so the daemon answers 404 for it.
  fake.setTransfers("peer one", {{"M\\other\\01.flac", 1, "InProgress", ""}});
  Lines lines = pass();
  EXPECT_EQ(lines.at(0), "[monitor] checking 4 pending download(s)");
  // No download folder is set, so the unlisted downloads are only counted as such and add no
  // further lines: 1 + 3 + 1 = 5.
  EXPECT_EQ(lines.size(), 1u + 3 + 1);  // three not found yet, one peer without transfers
  auto reqs = fake.requests(FakeSlskd::Route::GetTransfers);
  ASSERT_EQ(reqs.size(), 2u);
  // Each peer is asked from a thread of its own, so the order of the requests is not fixed and a
  // set is compared. The slash in a peer's name is sent as %2F to keep the name one path segment.
  std::set<std::string> targets{reqs[0].target, reqs[1].target};
  EXPECT_EQ(targets, (std::set<std::string>{"/api/v0/transfers/downloads/peer%20one",
                                            "/api/v0/transfers/downloads/peer%2Ftwo"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[monitor] transfer dir not found yet for \"M/b\" (peer: peer one)"),
            lines.end());
  // A 404 without a body is the daemon listing nothing for the peer, not a failure.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[monitor] the daemon lists no transfers from peer/two"),
            lines.end());
  fake.fail(FakeSlskd::Route::GetTransfers, 500, "\"boom\"");
  lines = pass();
  // Answers are handled in the order they arrive, so the lines are sorted before the comparison;
  // "checking" sorts ahead of "failed".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"[monitor] checking 4 pending download(s)",
                          "[monitor] failed to get transfers for peer one: slskd transfers (500): "
                          "\"boom\"",
                          "[monitor] failed to get transfers for peer/two: slskd transfers (500): "
                          "\"boom\""}));
  fake.clearFailures();
  // Two passes with two peers each make four: a failed request is not repeated within its pass.
  EXPECT_EQ(fake.requests(FakeSlskd::Route::GetTransfers).size(), 4u);
  // A failed request says nothing about the downloads, so they stay pending and are not counted as
  // gone.
  EXPECT_EQ(snapshotPendingDownloads().size(), 4u);
}

TEST_F(MonitorTest, ADownloadRegisteredDuringAPassWaitsForTheNext) {
  registerDownload("first", "Artist", "First", folderOf("slow", "M\\First", 1), job("first"));
  // Holds the pass inside its request long enough for the second registration to fall in the
  // middle of it.
  fake.slowDown(FakeSlskd::Route::GetTransfers, Millis(300));
  Lines during;
  std::thread passing([&] { during = pass(); });
  // Once the daemon holds the pass's request, the pass works on its copy of the registry.
  while (fake.requests(FakeSlskd::Route::GetTransfers).empty())
    std::this_thread::sleep_for(Millis(1));
  registerDownload("second", "Artist", "Second", folderOf("fast", "M\\Second", 1), job("second"));
  // The thread writes into during without a lock, so it may be read only after the join.
  passing.join();
  EXPECT_EQ(during.at(0), "[monitor] checking 1 pending download(s)");
  EXPECT_EQ(fake.requests(FakeSlskd::Route::GetTransfers).size(), 1u);
  fake.slowDown(FakeSlskd::Route::GetTransfers, Millis(0));
  EXPECT_EQ(pass().at(0), "[monitor] checking 2 pending download(s)");
  // One request from the first pass and two from the second, which now has two peers to ask.
  EXPECT_EQ(fake.requests(FakeSlskd::Route::GetTransfers).size(), 3u);
}

TEST_F(MonitorTest, CompletionNeedsEveryStateToSayCompleted) {
  auto completed = [](std::vector<std::string> states) {
    std::vector<slskdTransferFile> files;
    for (auto& s : states) files.push_back(slskdTransferFile{"f", "", s, 1});
    return allFilesCompleted(files);
  };
  // The test is a case-sensitive search for "Completed" in each state. Errored or rejected
  // transfers therefore count as complete, while an empty list and the lower-case spelling do not.
  EXPECT_TRUE(completed({"Completed, Succeeded"}));
  EXPECT_TRUE(completed({"Completed, Succeeded", "Completed, Errored", "Completed"}));
  EXPECT_TRUE(completed({"Completed, TimedOut", "Completed, Rejected"}));
  EXPECT_FALSE(completed({}));
  EXPECT_FALSE(completed({"Completed, Succeeded", "InProgress"}));
  EXPECT_FALSE(completed({"Queued, Remotely"}));
  EXPECT_FALSE(completed({"completed, succeeded"}));
}

TEST_F(MonitorTest, DirectoriesAreMatchedInOneNormalForm) {
  ScopedEnv dl("SLSKD_DOWNLOAD_DIR", "/downloads");
  albumFolder f = folderOf("peer", "@@share\\Music\\Artist\\Album", 2);
  registerDownload("exact", "Artist", "Album", f, job("exact"));
  // Separators, doubled separators, "." segments and a trailing slash are evened out:
  // "@@share//Music/./Artist//Album/" becomes "@@share/Music/Artist/Album". Letter case still
  // matters, and a part of the path is no match.
  struct {
    const char* directory;
    bool found;
  } cases[] = {
      {"@@share\\Music\\Artist\\Album", true},
      {"@@share/Music/Artist/Album", true},
      {"@@share\\Music/Artist\\Album", true},
      {"@@share\\Music\\\\Artist\\Album", true},
      {"@@share\\Music\\.\\Artist\\Album", true},
      {"@@share//Music/./Artist//Album/", true},
      {"@@share\\Music\\Artist\\Album\\", true},
      {"@@share\\music\\artist\\album", false},
      {"Music\\Artist\\Album", false},
      {"@@share\\Music\\Artist", false},
  };
  for (const auto& c : cases) {
    // The body is written by hand so that the directory reaches the monitor exactly as spelled;
    // dump() escapes its backslashes.
    std::string body = std::string("{\"directories\":[{\"directory\":") +
                       nlohmann::json(c.directory).dump() +
                       ",\"files\":[{\"filename\":\"x\",\"state\":\"InProgress\"}]}]}";
    fake.setTransfersBody("peer", body);
    Lines lines = pass();
    // Guards the access to lines[1]. A directory that is not found logs a third line, about the
    // files not being in place.
    ASSERT_GE(lines.size(), 2u) << c.directory;
    EXPECT_EQ(lines[1], c.found ? "[monitor] \"Album\" by Artist: download still in progress"
                                : "[monitor] transfer dir not found yet for "
                                  "\"@@share/Music/Artist/Album\" (peer: peer)")
        << c.directory;
  }
  // Of two directories giving one name, the later counts; one without files is not complete.
  fake.setTransfersBody("peer",
                        "{\"directories\":[{\"directory\":\"@@share\\\\Music\\\\Artist\\\\Album\","
                        "\"files\":[{\"state\":\"Completed, Succeeded\"}]},{\"directory\":"
                        "\"@@share/Music/Artist/Album\",\"files\":[]}]}");
  // Both spellings reduce to one key and the second replaces the first. Its empty file list is not
  // complete, so the succeeded file of the first has no effect.
  EXPECT_EQ(pass().at(1), "[monitor] \"Album\" by Artist: download still in progress");
}

TEST_F(MonitorTest, LocalFolderFromTheFirstLocalFilenameElseTheDownloadFolder) {
  // Files is empty, so the fallback folder comes from the last segment of Dir, here "Album".
  pendingDownload pd{"m", "A", "Album", "u", "Music/Artist/Album", {}, nullptr, false};
  auto local = [&](std::vector<std::string> names) {
    std::vector<slskdTransferFile> files;
    for (auto& n : names) files.push_back(slskdTransferFile{"r", n, "Completed, Succeeded", 1});
    testing::CaptureLog log;
    std::string dir = localDirForDownload(pd, files);
    return std::make_pair(dir, log.lines());
  };
  {
    ScopedEnv dl("SLSKD_DOWNLOAD_DIR", "/downloads");
    // Only a local name inside the download folder, taken lexically, counts.
    auto [dir, log] = local({"", "/srv/dl/Album/01.flac", "/downloads/../outside/02.flac",
                             "Album/03.flac", "/downloads/04.flac", "/downloads/Other/Sub/05.flac",
                             "/downloads/Album/06.flac"});
    // The empty name is passed over in silence and the next four are refused with a line each: two
    // lie outside, the second once its ".." is resolved, one is relative, and one sits directly in
    // the download folder. The first acceptable name ends the search, so the last is never looked
    // at.
    EXPECT_EQ(dir, "/downloads/Other/Sub");
    EXPECT_EQ(log, (Lines{"[monitor] ignoring localFilename \"/srv/dl/Album/01.flac\": not inside "
                          "the download folder /downloads",
                          "[monitor] ignoring localFilename \"/downloads/../outside/02.flac\": not "
                          "inside the download folder /downloads",
                          "[monitor] ignoring localFilename \"Album/03.flac\": not inside the "
                          "download folder /downloads",
                          "[monitor] ignoring localFilename \"/downloads/04.flac\": not inside the "
                          "download folder /downloads",
                          "[monitor] local dir from localFilename: /downloads/Other/Sub"}));
    // A name with a control character is refused, so the folder is taken from Dir instead of the
    // daemon's answer.
    EXPECT_EQ(local({"/downloads/a\nb/01.flac"}).first, "/downloads/Album");

    std::tie(dir, log) = local({"", ""});
    EXPECT_EQ(dir, "/downloads/Album");
    EXPECT_EQ(log,
              Lines{"[monitor] local dir reconstructed from SLSKD_DOWNLOAD_DIR: /downloads/Album"});
  }
  struct {
    std::string root;
    // A std::string, since one case holds a NUL byte: its explicit length of 10 keeps "M/Eps", the
    // NUL and "ilon" together, and the NUL then becomes "_" in the folder name. Segments such as
    // "..", "." or nothing give no folder at all.
    std::string dir;
    std::string want;
  } fallback[] = {
      {"/downloads/", "Music/Artist/Album", "/downloads/Album"},
      {"/data//slskd/./downloads", "Album", "/data/slskd/downloads/Album"},
      {"relative", "a/b", "relative/b"},
      {"/", "x/Album", "/Album"},
      {"/downloads", "..", ""},
      {"/downloads", "../..", ""},
      {"/downloads", ".", ""},
      {"/downloads", "/", ""},
      {"/downloads", "", ""},
      {"/downloads", std::string("M/Eps\0ilon", 10), "/downloads/Eps_ilon"},
      {"/downloads", "M/tab\there", "/downloads/tab_here"},
  };
  for (const auto& c : fallback) {
    ScopedEnv dl("SLSKD_DOWNLOAD_DIR", c.root);
    pd.Dir = c.dir;
    EXPECT_EQ(local({}).first, c.want) << c.root << " + " << c.dir;
  }
  // The first queued file's remote name decides, its "/" inside a segment mapped too.
  {
    ScopedEnv dl("SLSKD_DOWNLOAD_DIR", "/downloads");
    slskdFile file;
    // Dir still holds the last case above, so the result also shows that a queued file takes
    // precedence. The name is split at its backslashes only, and the slash in "AC/DC" becomes "_".
    file.Filename = "@@x\\Music\\AC/DC\\01.flac";
    pd.Files = {file};
    EXPECT_EQ(local({}).first, "/downloads/AC_DC");
    pd.Files.clear();
  }
  pd.Dir = "Music/Artist/Album";
  // The scoped settings have ended, so both folder variables are unset again and no folder can be
  // worked out.
  auto [dir, log] = local({});
  EXPECT_EQ(dir, "");
  EXPECT_EQ(log, Lines{"[monitor] localFilename empty and SLSKD_DOWNLOAD_DIR not set — cannot "
                       "determine local dir for \"Album\""});
}

TEST_F(MonitorTest, TheDownloadFolderUnderEitherName) {
  struct {
    const char* ours;   // SLSKD_DOWNLOAD_DIR, null: unset
    const char* slskds;  // SLSKD_DOWNLOADS_DIR, null: unset
    const char* want;
  } cases[] = {
      {"/ours", nullptr, "/ours"},
      {nullptr, "/slskd/downloads", "/slskd/downloads"},
      {"/ours", "/slskd/downloads", "/ours"},
      {"", "/slskd/downloads", "/slskd/downloads"},
      {nullptr, nullptr, ""},
  };
  pendingDownload pd{"m", "A", "Album", "u", "Music/Artist/Album", {}, nullptr, false};
  for (const auto& c : cases) {
    // Returns a pointer so that the setting outlives the lambda and lasts for the rest of the
    // round. An empty value counts as unset, as the fourth case shows.
    auto set = [](const char* name, const char* value) {
      return value ? std::make_unique<ScopedEnv>(name, value) : std::make_unique<ScopedEnv>(name);
    };
    auto a = set("SLSKD_DOWNLOAD_DIR", c.ours);
    auto b = set("SLSKD_DOWNLOADS_DIR", c.slskds);
    EXPECT_EQ(downloadFolder(), c.want);
    testing::CaptureLog log;
    // An empty want means no folder, so no path is expected; otherwise the album's folder follows
    // the same choice of variable.
    EXPECT_EQ(localDirForDownload(pd, {}), *c.want ? std::string(c.want) + "/Album" : "");
  }
}

TEST_F(MonitorTest, WithoutALocalFolderTheJobGetsAnErrorLineEveryPassAndNeverEnds) {
  albumFolder f = folderOf("peer", "M\\Artist\\Album", 2);
  auto entry = pending("nowhere", f);
  fake.setTransfers("peer", transfersOf(f, "Completed, Succeeded"));
  for (int i = 0; i < 3; i++) {
    // The transfers are complete, but without a folder the pass stops before it looks for files.
    // This path counts no passes, so the download is never given up.
    EXPECT_EQ(pass(), (Lines{"[monitor] checking 1 pending download(s)",
                             "[monitor] localFilename empty and SLSKD_DOWNLOAD_DIR not set — "
                             "cannot determine local dir for \"Album\"",
                             "[monitor] cannot determine local dir for \"Album\" by Artist"}));
  }
  fetchSnapshot s = entry->snapshot();
  // The same line at every pass is kept once, with its count.
  EXPECT_EQ(s.Log, Lines{"Error: could not determine local download path from transfer info (×3)"});
  EXPECT_FALSE(s.Done);
  EXPECT_EQ(snapshotPendingDownloads().size(), 1u);
}

TEST_F(MonitorTest, ACompletedDownloadLeavesTheRegistryBeforeItsImportWhichIsNotRetried) {
  const std::string root = useDownloadDir();
  albumFolder f = folderOf("peer", "@@s\\Music\\Artist\\Album", 2);
  share(f);
  auto entry = pending("done-1", f);
  fake.setTransfers("peer", transfersOf(f, "InProgress"));
  // With one file still in progress the pass stops here, before it works out any folder.
  EXPECT_EQ(pass().at(1), "[monitor] \"Album\" by Artist: download still in progress");

  // The change of state makes the daemon write the shared files, so the next pass finds them at
  // their full size.
  fake.setTransferState("peer", "Completed, Succeeded");
  Lines lines = pass();
  EXPECT_EQ(lines,
            (Lines{"[monitor] checking 1 pending download(s)",
                   "[monitor] local dir reconstructed from SLSKD_DOWNLOAD_DIR: " + root + "/Album",
                   "[monitor] download complete: \"Album\" by Artist → " + root + "/Album"}));
  // Already true when pass() returns, whatever the import does, because the removal comes before
  // the import is started.
  EXPECT_TRUE(snapshotPendingDownloads().empty());
  ASSERT_TRUE(waitDone(entry));
  fetchSnapshot s = entry->snapshot();
  ASSERT_EQ(s.Log.size(), 2u);
  EXPECT_THAT(s.Log[0], MatchesRegex("\\[import\\] Starting import from " + root +
                                     "/\\.tarnwick-staging/[0-9a-f]{16}/Album"));
  // The fixture leaves LIBRARY_DIR unset, which stops the import right after its first line.
  EXPECT_EQ(s.ErrMsg, "LIBRARY_DIR is not set");
  // The files wait in the staging folder; the download folder's own folder is left in place.
  const std::string staged = s.Log[0].substr(s.Log[0].find(root));
  EXPECT_EQ(s.Log[1], "[import] Import failed; the files stayed in " + staged);
  // The paths are relative to root, hence the + 1 that drops the slash after it. Both files were
  // moved, so nothing is left in the daemon's own folder.
  EXPECT_THAT(filesUnder(root), ElementsAre(staged.substr(root.size() + 1) + "/01.flac",
                                            staged.substr(root.size() + 1) + "/02.flac"));
  EXPECT_TRUE(exists(root + "/Album"));
  // The job failed, yet the next pass has nothing to check: the import gets no second try.
  EXPECT_TRUE(pass().empty());
}

TEST_F(MonitorTest, FilesThatEndedOtherwiseThanInSuccessAreNamedBeforeTheImport) {
  const std::string root = useDownloadDir();
  albumFolder f = folderOf("peer", "M\\Artist\\Album", 5);
  share(f);
  auto entry = pending("partial", f);
  auto t = transfersOf(f, "InProgress");
  fake.setTransfers("peer", t);
  // The first and fourth files succeed and are written to disk. The other three end in errors or a
  // rejection, and the monitor does not wait for them.
  for (int i : {0, 3}) fake.setTransferState("peer", f.Files[i].Filename, "Completed, Succeeded");
  fake.setTransferState("peer", f.Files[1].Filename, "Completed, Errored");
  fake.setTransferState("peer", f.Files[2].Filename, "Completed, Rejected");
  fake.setTransferState("peer", f.Files[4].Filename, "Completed, Errored");
  (void)pass();
  ASSERT_TRUE(waitDone(entry));
  Lines log = entry->snapshot().Log;
  ASSERT_EQ(log.size(), 3u);
  // States are listed in order of first appearance with their counts: the second and fifth files
  // give 2 errored, the third 1 rejected, together 3 of 5.
  EXPECT_EQ(log[0],
            "Warning: 3 of 5 files in M/Artist/Album did not download: 2 \"Completed, "
            "Errored\", 1 \"Completed, Rejected\"; importing the files that arrived");
  EXPECT_THAT(log[1], StartsWith("[import] Starting import from " + root + "/.tarnwick-staging/"));
  // Only the two that arrived were taken.
  EXPECT_THAT(filesUnder(root + "/.tarnwick-staging"),
              ElementsAre(EndsWith("/Album/01.flac"), EndsWith("/Album/04.flac")));

  // All in success: no such line.
  albumFolder other = folderOf("peer", "M\\Artist\\Other", 2);
  share(other);
  auto clean = pending("clean", other);
  fake.setTransfers("peer", transfersOf(other, "InProgress"));
  // Without a file name the state applies to all of the peer's transfers, so both files arrive.
  fake.setTransferState("peer", "Completed, Succeeded");
  (void)pass();
  ASSERT_TRUE(waitDone(clean));
  EXPECT_THAT(clean->snapshot().Log,
              ::testing::Not(::testing::Contains(StartsWith("Warning: "))));
}

}  // namespace
}  // namespace tw
