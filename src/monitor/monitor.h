// The download monitor: downloads queued by a release fetch wait here until slskd has every file
// of the folder, then they are imported into the library through the album steps, their fetch
// job receiving the import's lines and its outcome.
//
//   auto folder = fetchRelease(artist, album, job->logf());
//   if (folder) registerDownload(mbid, artist, album, *folder, job);
//   ...
//   startMonitor();  // once, at start-up: a pass every intervals().monitorPass
//
// Locks: `pendingMu` guards the registry only and is held just for a copy, a store or a removal;
// no other lock is taken while it is held and it is never taken under another lock. Every
// function here may be called from any thread; passes run only on the monitor's own task.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jobs/jobs.h"
#include "slskd/slskd.h"

namespace tw {

// One download awaiting completion. Its fields are set at registration and never change, so the
// monitor and the import read them without a lock.
struct pendingDownload {
  std::string MBID;  // the release (or, for an album of an artist fetch, release group) fetched
  std::string Artist;
  std::string Album;
  std::string Username;               // the peer
  std::string Dir;                    // the remote directory in slash form (albumFolder::Dir)
  std::vector<slskdFile> Files;       // the queued files
  std::shared_ptr<fetchEntry> Entry;  // the job that receives the download's lines and outcome
};

// Files the chosen folder as pending under `mbid`, replacing any download pending there. With no
// `entry`, a new job is filed under `mbid` (artist, album) whose first line is
// "Queued %d files from %s — waiting for download"; a given entry receives nothing here.
// Logs "[monitor] registered: %q by %s (mbid: %s, peer: %s, %d files)".
void registerDownload(const std::string& mbid, const std::string& artist, const std::string& album,
                      const albumFolder& folder, std::shared_ptr<fetchEntry> entry);

// Start-up with a state store (before startMonitor): every download the store keeps pending for a
// job still running goes back into the registry with that job, as registered; the keys of those
// jobs, or the store's error. Registration writes each download to the store, and it stays there
// until its job finishes, so an import cut short by a restart is pending again afterwards.
Result<std::set<int64_t>> restorePendingDownloads();

// The downloads pending now, by MBID (a copy).
std::map<std::string, pendingDownload> snapshotPendingDownloads();

// Starts the monitor's task: sleep intervals().monitorPass, one pass, for ever; passes never
// overlap. Logs "[monitor] started". Call once, at start-up.
void startMonitor();

// One pass: for each peer with pending downloads one transfers request; a download whose remote
// directory has every transfer completed and whose local folder is known leaves the registry and
// is imported on a task of its own. Everything else stays pending for the next pass.
void checkPendingDownloads();

// True when the list is not empty and every state holds "Completed" (exact case).
bool allFilesCompleted(const std::vector<slskdTransferFile>& files);

// Where the daemon stored a completed download: the folder of the first non-empty localFilename,
// else SLSKD_DOWNLOAD_DIR joined with the last element of pd.Dir (a plain name only, and never a
// folder outside SLSKD_DOWNLOAD_DIR); empty when neither gives one.
std::string localDirForDownload(const pendingDownload& pd,
                                const std::vector<slskdTransferFile>& files);

// Imports the completed download from `localDir` through the album steps, writing "[import] "
// lines into pd.Entry and "[monitor/import MBID] " lines into the service log, and finishes the
// job once: with success, or with the error that stopped the import. Runs on the caller's thread.
void importPendingRelease(const pendingDownload& pd, const std::string& localDir);

}  // namespace tw
