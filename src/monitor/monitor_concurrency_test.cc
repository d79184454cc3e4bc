/*
 * Runs the monitor's passes beside other threads: first with tasks that keep registering
 * downloads, then with two imports from one pass next to a batch import. A fake slskd decides by
 * its transfer states what a pass does: "InProgress" keeps a download pending, "Completed" sends
 * it to its import. The registry is shared by the whole process, so the first test takes its
 * downloads out again and the second ends by checking that nothing is pending.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "importer/importer.h"
#include "testing/monitor_import_fixture.h"
#include "monitor/monitor.h"
#include "monitor/registry.h"
#include "testing/fake_slskd.h"

namespace tw {
namespace {

using testing::FakeSlskd;

// The file name has the peer's backslashes while Dir is in slash form. The size counts in the
// second test, where a pass accepts a file on disk only at its full size.
albumFolder folderOf(const std::string& user, const std::string& album, int64_t size = 1) {
  albumFolder f;
  f.Username = user;
  f.Dir = "Music/" + album;
  slskdFile file;
  file.Filename = "Music\\" + album + "\\01 Sung.flac";
  file.Size = size;
  f.Files.push_back(file);
  return f;
}

// Gives up after at least 30 s (3000 times 10 ms), and reads done() once more so that an end
// during the last sleep counts.
bool waitDone(const std::shared_ptr<fetchEntry>& job) {
  for (int i = 0; i < 3000 && !job->done(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return job->done();
}

// Fetch tasks register while the monitor's passes run: every registration is either seen whole
// by a pass or left for the next, and the registry's lock is never held around a request.
TEST(MonitorConcurrency, RegistrationsDuringPasses) {
  FakeSlskd fake;
  testing::ScopedEnv url("SLSKD_URL", fake.url());
  // Every download is listed and still running, so each stays pending whatever the passes see.
  for (int t = 0; t < 4; t++) {
    std::vector<testing::FakeTransfer> running;
    for (int i = 0; i < 5; i++) {
      std::string mbid = "conc-" + std::to_string(t) + "-" + std::to_string(i);
      running.push_back({"Music\\" + mbid + "\\01 Sung.flac", 1, "InProgress", ""});
    }
    fake.setTransfers("peer" + std::to_string(t), running);
  }
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    while (!stop) checkPendingDownloads();
  });
  std::vector<std::thread> fetches;
  for (int t = 0; t < 4; t++) {
    fetches.emplace_back([t] {
      for (int i = 0; i < 25; i++) {
        // 25 rounds over 5 names: each thread registers each of its downloads 5 times, replacing
        // the one before. Odd rounds pass no job, so registerDownload makes one.
        std::string mbid = "conc-" + std::to_string(t) + "-" + std::to_string(i % 5);
        registerDownload(mbid, "Artist", "Album", folderOf("peer" + std::to_string(t), mbid),
                         i % 2 ? nullptr : newFetchEntry(mbid, "Artist", "Album"));
        (void)snapshotPendingDownloads();
      }
    });
  }
  // Passes go on until the last registration is in.
  for (auto& f : fetches) f.join();
  stop = true;
  monitor.join();
  auto pending = snapshotPendingDownloads();
  // 4 threads with 5 names each; `t` in the name keeps the threads apart.
  EXPECT_EQ(pending.size(), 20u);
  for (const auto& [mbid, pd] : pending) {
    EXPECT_EQ(pd.MBID, mbid);
    ASSERT_NE(pd.Entry, nullptr);
    removePendingDownload(pd);
  }
}

struct ImportsAtOnce : importFixture {};

// Two completed downloads found in one pass are imported at the same time, beside a batch import,
// all into one library.
TEST_F(ImportsAtOnce, PendingImportsAndABatchImportShareTheLibrary) {
  FakeSlskd fake;
  set("SLSKD_URL", fake.url());
  set("SLSKD_DOWNLOAD_DIR", tmp / "downloads");
  const std::string importDir = tmp / "import";
  set("IMPORT_DIR", importDir);
  testing::makeAudio(
      importDir + "/Album C/01 Sung.flac", testing::Audio::Flac16_44,
      {{"artist", "Artist A"}, {"album", "Album C"}, {"date", "2024"}, {"title", "Sung"}}, 0.5);
  std::vector<std::shared_ptr<fetchEntry>> jobs;
  for (const std::string album : {"Album A", "Album B"}) {
    const std::string dir = addAlbum(album, "Artist A", album, {"Sung"});
    jobs.push_back(newFetchEntry("at-once-" + album, "Artist A", album));
    albumFolder f =
        folderOf("peer", album, std::filesystem::file_size(dir + "/01 Sung.flac"));
    registerDownload("at-once-" + album, "Artist A", album, f, jobs.back());
  }
  std::vector<testing::FakeTransfer> done;
  for (const std::string album : {"Album A", "Album B"})
    done.push_back({"Music\\" + album + "\\01 Sung.flac", 0, "Completed, Succeeded", ""});
  fake.setTransfers("peer", done);

  testing::CaptureStdout console;
  std::thread batch([] { RunImporter(); });
  // Hands each download to a task of its own and returns, so the jobs are waited for below while
  // the batch thread may still be running.
  checkPendingDownloads();
  for (const auto& job : jobs) {
    ASSERT_TRUE(waitDone(job));
    EXPECT_TRUE(job->snapshot().Success) << job->snapshot().ErrMsg;
  }
  batch.join();
  EXPECT_EQ(testing::filesUnder(libraryDir),
            (std::vector<std::string>{
                "Artist A/[2024] Album A [FLAC-16bit-44.1kHz]/01 Sung.flac",
                "Artist A/[2024] Album A [FLAC-16bit-44.1kHz]/01 Sung.lrc",
                "Artist A/[2024] Album B [FLAC-16bit-44.1kHz]/01 Sung.flac",
                "Artist A/[2024] Album B [FLAC-16bit-44.1kHz]/01 Sung.lrc",
                "Artist A/[2024] Album C [FLAC-16bit-44.1kHz]/01 Sung.flac",
                "Artist A/[2024] Album C [FLAC-16bit-44.1kHz]/01 Sung.lrc",
            }));
  EXPECT_TRUE(snapshotPendingDownloads().empty());
}

}  // namespace
}  // namespace tw
