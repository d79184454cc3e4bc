// Completed downloads against a daemon that behaves as slskd does: files land in
// DOWNLOADS/<last remote folder>/ shared by every download of that folder name, a taken name gets
// the name_<ticks>.ext form, the state says "Completed, Succeeded" before the file is in place,
// and a clear of completed downloads makes the peer's transfers answer 404.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testing/monitor_import_fixture.h"
#include "monitor/registry.h"
#include "testing/capture_log.h"
#include "testing/fake_slskd.h"

namespace tw {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace tw::testing;
using Lines = std::vector<std::string>;

bool waitDone(const std::shared_ptr<fetchEntry>& job) {
  for (int i = 0; i < 3000 && !job->done(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return job->done();
}

struct DownloadFilesTest : importFixture {
  DownloadFilesTest() {
    set("SLSKD_URL", fake.url());
    set("SLSKD_DOWNLOAD_DIR", downloads);
    envs.push_back(std::make_unique<ScopedEnv>("SLSKD_DOWNLOADS_DIR"));
    envs.push_back(std::make_unique<ScopedEnv>("SLSKD_API_KEY"));
    makeDirs(downloads);
    fake.setDownloadDir(downloads);
  }
  ~DownloadFilesTest() override {
    for (const auto& [mbid, pd] : snapshotPendingDownloads()) removePendingDownload(pd);
  }

  // A folder of real FLAC tracks that `user` shares under `remote`, tagged with the artist and
  // album, as a search would offer it.
  albumFolder share(const std::string& user, const std::string& remote, const std::string& artist,
                    const std::string& album, const std::vector<std::string>& titles,
                    double seconds = 0.5) {
    albumFolder f;
    f.Username = user;
    f.Dir = fileDir(remote + "\\x");
    f.Quality = 5;
    int n = 0;
    for (const auto& title : titles) {
      std::string name = "0" + std::to_string(++n) + " " + title + ".flac";
      std::string made = tmp / ("share/" + user + "/" + std::to_string(shared++) + ".flac");
      makeAudio(made, Audio::Flac16_44,
                {{"artist", artist}, {"album", album}, {"title", title},
                 {"track", std::to_string(n)}, {"date", "2024"}},
                seconds);
      std::string bytes = readFile(made);
      slskdFile file;
      file.Filename = remote + "\\" + name;
      file.Size = static_cast<int64_t>(bytes.size());
      fake.shareFile(user, file.Filename, bytes);
      f.Files.push_back(file);
    }
    return f;
  }

  // Registered and queued at the daemon, its transfers running.
  std::shared_ptr<fetchEntry> enqueue(const std::string& mbid, const albumFolder& f) {
    auto job = newFetchEntry(mbid, "Artist", mbid);
    registerDownload(mbid, "Artist", mbid, f, job);
    auto listed = fake.transfers(f.Username);
    for (const auto& file : f.Files) listed.push_back({file.Filename, file.Size, "InProgress", ""});
    fake.setTransfers(f.Username, listed);
    return job;
  }

  void complete(const albumFolder& f) {
    for (const auto& file : f.Files)
      fake.setTransferState(f.Username, file.Filename, "Completed, Succeeded");
  }

  Lines pass() {
    CaptureStdout console;
    CaptureLog log;
    checkPendingDownloads();
    return log.lines();
  }

  bool pendingUnder(const std::string& mbid) { return snapshotPendingDownloads().count(mbid) > 0; }

  const std::string downloads = tmp / "downloads";
  FakeSlskd fake;
  int shared = 0;
};

TEST_F(DownloadFilesTest, TwoReleasesFromTwoPeersInOneFolderEachImportOnlyTheirOwnTracks) {
  // Already in the shared folder: another download's files, never to be touched.
  makeAudio(downloads + "/CD1/07 Other.flac", Audio::Flac16_44,
            {{"artist", "Someone"}, {"album", "Else"}, {"title", "Other"}}, 0.5);
  writeFile(downloads + "/CD1/notes.txt", "keep\n");
  albumFolder a = share("alpha", "@@a\\Music\\Artist A\\Album A\\CD1", "Artist A", "Album A",
                        {"Sung", "Quiet"});
  // Told apart by name and size: the two rips of "01 Sung.flac" differ in length, as two peers'
  // files of one name do.
  albumFolder b =
      share("beta", "@@b\\Rips\\Album B\\CD1", "Artist B", "Album B", {"Sung", "Loud"}, 0.7);
  auto jobA = enqueue("mb-a", a);
  auto jobB = enqueue("mb-b", b);
  complete(a);
  complete(b);
  // Both peers' "01 Sung.flac" share one local folder: the later one took the daemon's form.
  auto written = fake.writtenFiles();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0], downloads + "/CD1/01 Sung.flac");
  EXPECT_THAT(written[2], MatchesRegex(downloads + "/CD1/01 Sung_[0-9]{18}\\.flac"));

  (void)pass();
  ASSERT_TRUE(waitDone(jobA));
  ASSERT_TRUE(waitDone(jobB));
  EXPECT_TRUE(jobA->snapshot().Success) << jobA->snapshot().ErrMsg;
  EXPECT_TRUE(jobB->snapshot().Success) << jobB->snapshot().ErrMsg;
  const std::string albumA = "Artist A/[2024] Album A [FLAC-16bit-44.1kHz]/";
  const std::string albumB = "Artist B/[2024] Album B [FLAC-16bit-44.1kHz]/";
  EXPECT_THAT(filesUnder(libraryDir),
              ElementsAre(albumA + "01 Sung.flac", albumA + "01 Sung.lrc", albumA + "02 Quiet.flac",
                          albumB + "01 Sung.flac", albumB + "01 Sung.lrc", albumB + "02 Loud.flac"));
  // Each album's tracks are its own: the tags came with the files.
  EXPECT_THAT(sh("metaflac --show-tag=ALBUM '" + libraryDir + "/" + albumB + "01 Sung.flac'"),
              StartsWith("album=Album B"));
  EXPECT_THAT(filesUnder(downloads), ElementsAre("CD1/07 Other.flac", "CD1/notes.txt"));
}

TEST_F(DownloadFilesTest, TheImportWaitsUntilEveryFileIsInPlaceAtItsFullSize) {
  albumFolder f = share("peer", "@@p\\Music\\Album A", "Artist A", "Album A", {"Sung", "Quiet"});
  auto job = enqueue("mb-late", f);
  fake.holdFiles();
  complete(f);
  const std::string folder = downloads + "/Album A";
  EXPECT_THAT(pass(), Contains("[monitor] \"mb-late\" by Artist: 2 of 2 files not yet in " +
                               folder + " (1/40)"));
  const Lines waiting{"Waiting for 2 of 2 files to appear in " + folder +
                      ": \"01 Sung.flac\", \"02 Quiet.flac\""};
  EXPECT_EQ(job->snapshot().Log, waiting);
  // Still being copied: present, not yet whole. The job is not told again.
  fake.releaseFiles(100);
  EXPECT_EQ(filesUnder(folder), (Lines{"01 Sung.flac", "02 Quiet.flac"}));
  EXPECT_THAT(pass(), Contains(StartsWith("[monitor] \"mb-late\" by Artist: 2 of 2 files not yet")));
  EXPECT_EQ(job->snapshot().Log, waiting);
  EXPECT_TRUE(pendingUnder("mb-late"));

  fake.releaseFiles();
  (void)pass();
  ASSERT_TRUE(waitDone(job));
  EXPECT_TRUE(job->snapshot().Success) << job->snapshot().ErrMsg;
  EXPECT_EQ(filesUnder(libraryDir).size(), 3u);
}

TEST_F(DownloadFilesTest, FilesThatNeverAppearFailTheJobNamingThem) {
  albumFolder f = share("peer", "@@p\\Music\\Album A", "Artist A", "Album A", {"Sung", "Quiet"});
  auto job = enqueue("mb-never", f);
  fake.holdFiles();
  complete(f);
  // One of the two arrives; the other never does.
  const std::string folder = downloads + "/Album A";
  writeFile(folder + "/01 Sung.flac", readFile(tmp / "share/peer/0.flac"));
  for (int i = 1; i < kMissingPasses; i++) (void)pass();
  EXPECT_FALSE(job->done());
  EXPECT_EQ(job->snapshot().Log,
            Lines{"Waiting for 1 of 2 files to appear in " + folder + ": \"02 Quiet.flac\""});
  (void)pass();
  ASSERT_TRUE(job->done());
  EXPECT_EQ(job->snapshot().ErrMsg, "files not found in " + folder + ": \"02 Quiet.flac\"");
  EXPECT_FALSE(pendingUnder("mb-never"));
  // Nothing was taken from the download folder.
  EXPECT_EQ(filesUnder(downloads), Lines{"Album A/01 Sung.flac"});
  EXPECT_TRUE(filesUnder(libraryDir).empty());
}

// After "clear completed" the peer's transfers answer 404 with an empty body; a directory can
// also vanish from an answer that lists others.
TEST_F(DownloadFilesTest, ADownloadTheDaemonNoLongerListsIsImportedOnlyWhenItsFilesAreThere) {
  struct {
    const char* what;
    bool filesArrive;
    bool otherDirectoryListed;
  } cases[] = {
      {"cleared, files in place", true, false},
      {"directory gone, files in place", true, true},
      {"cleared, files never came", false, false},
      {"directory gone, files never came", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "peer" + std::to_string(n++);
    const std::string album = "Album " + std::to_string(n);
    albumFolder f = share(user, "@@p\\Music\\" + album, "Artist A", album, {"Sung"});
    auto job = enqueue("mb-" + user, f);
    if (!c.filesArrive) fake.holdFiles();
    complete(f);
    fake.clearCompleted();
    if (c.otherDirectoryListed) fake.setTransfers(user, {{"@@p\\Other\\x.flac", 1, "InProgress", ""}});
    if (c.filesArrive) {
      (void)pass();
      ASSERT_TRUE(waitDone(job));
      EXPECT_TRUE(job->snapshot().Success) << job->snapshot().ErrMsg;
      continue;
    }
    for (int i = 1; i < kGonePasses; i++) (void)pass();
    EXPECT_FALSE(job->done());
    EXPECT_TRUE(pendingUnder("mb-" + user));
    (void)pass();
    ASSERT_TRUE(job->done());
    EXPECT_EQ(job->snapshot().ErrMsg, "the daemon no longer lists this download");
    EXPECT_FALSE(pendingUnder("mb-" + user));
    fake.releaseFiles();
  }
}

TEST_F(DownloadFilesTest, ASlowPeerHoldsUpNoOtherPeerInThePass) {
  // The slow peer's name comes first, so its request is the first to go out.
  albumFolder slow = share("a-slow", "@@s\\Music\\Album S", "Artist A", "Album S", {"Sung"});
  albumFolder fast = share("fast", "@@f\\Music\\Album F", "Artist A", "Album F", {"Quiet"});
  auto slowJob = enqueue("mb-slow", slow);
  auto fastJob = enqueue("mb-fast", fast);
  complete(fast);
  fake.slowDownTransfers("a-slow", Millis(3000));
  std::atomic<bool> passDone{false};
  std::thread passing([&] {
    checkPendingDownloads();
    passDone = true;
  });
  ASSERT_TRUE(waitDone(fastJob));
  EXPECT_FALSE(passDone) << "the fast peer's download waited for the slow peer's answer";
  EXPECT_TRUE(fastJob->snapshot().Success) << fastJob->snapshot().ErrMsg;
  passing.join();
  EXPECT_FALSE(slowJob->done());
}

}  // namespace
}  // namespace tw
