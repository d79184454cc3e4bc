// Pending downloads kept in the state store: back in the registry after a restart, with their
// jobs, until those jobs end.
#include <gtest/gtest.h>

#include "monitor/monitor.h"
#include "monitor/registry.h"
#include "testing/testing.h"

namespace tw {
namespace {

void forgetPending() {
  for (const auto& [mbid, pd] : snapshotPendingDownloads()) removePendingDownload(pd);
}

albumFolder folderOf(const std::string& dir, int files) {
  albumFolder f{"peer", dir, {}, 0};
  for (int i = 1; i <= files; i++)
    f.Files.push_back(slskdFile{dir + "/0" + std::to_string(i) + ".flac", 100 * i, "flac", {}});
  return f;
}

TEST(PendingStore, ADownloadComesBackAfterARestartUntilItsJobEnds) {
  testing::TempDir tmp;
  forgetPending();
  clearFetchRegistryForTest();
  ASSERT_FALSE(openProcessState(tmp.path()));
  registerDownload("ps-import", "Artist", "Importing", folderOf("M/Artist/Importing", 2), nullptr);
  registerDownload("ps-ended", "Artist", "Ended", folderOf("M/Artist/Ended", 1), nullptr);
  registerDownload("ps-waiting", "Artist", "Waiting", folderOf("M/Artist/Waiting", 1), nullptr);
  auto now = snapshotPendingDownloads();
  // The monitor hands one to its import (which the restart cuts short): it leaves the registry,
  // not the store. Another one's job ends: its download is forgotten with it.
  removePendingDownload(now.at("ps-import"));
  removePendingDownload(now.at("ps-ended"));
  now.at("ps-ended").Entry->finish(Error::make("ReplayGain failed: no"));

  closeProcessState();
  clearFetchRegistryForTest();
  forgetPending();
  ASSERT_FALSE(openProcessState(tmp.path()));
  ASSERT_EQ(*restoreFetchEntries(), 3u);
  auto jobs = restorePendingDownloads();
  ASSERT_TRUE(jobs) << jobs.error().text();
  EXPECT_EQ(jobs->size(), 2u);
  auto pending = snapshotPendingDownloads();
  ASSERT_EQ(pending.size(), 2u);
  const pendingDownload& pd = pending.at("ps-import");
  EXPECT_EQ(pd.Artist, "Artist");
  EXPECT_EQ(pd.Album, "Importing");
  EXPECT_EQ(pd.Username, "peer");
  EXPECT_EQ(pd.Dir, "M/Artist/Importing");
  ASSERT_EQ(pd.Files.size(), 2u);
  EXPECT_EQ(pd.Files[1].Filename, "M/Artist/Importing/02.flac");
  EXPECT_EQ(pd.Files[1].Size, 200);
  EXPECT_EQ(pd.Entry, findFetchEntry("ps-import"));
  EXPECT_EQ(pd.Entry->snapshot().Log,
            std::vector<std::string>{"Queued 2 files from peer — waiting for download"});
  EXPECT_TRUE(jobs->count(pd.Entry->Key));
  EXPECT_TRUE(findFetchEntry("ps-ended")->snapshot().Done);

  closeProcessState();
  clearFetchRegistryForTest();
  forgetPending();
}

}  // namespace
}  // namespace tw
