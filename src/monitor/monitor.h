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
  // Handed back after a restart: an import of it may have been cut short, leaving its files in
  // its staging folder.
  bool Restored = false;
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

// One pass: for each peer with pending downloads one transfers request (a few at once, each cut
// off after 30 s, each answer handled as soon as it is in). A download whose remote directory has
// every transfer completed is looked for in the download folder: once every file that the daemon
// downloaded lies there at its full size (under its local name or the daemon's name_<ticks>.ext
// form of it, the newest first), those files, and no others, are moved into a staging folder of
// their own (see staging.h), the download leaves the registry and is imported from there on a
// task of its own. Files still missing are named in the job once and awaited kMissingPasses
// passes; then the job fails naming them. A download the daemon no longer lists (404 with an
// empty body, or its directory gone from the answer) is taken the same way when all its files are
// in place, else after kGonePasses passes its job fails with "the daemon no longer lists this
// download". A remote name that cannot be a local name, or a link on the way to the files, fails
// the job at once. Everything else stays pending for the next pass.
void checkPendingDownloads();

// How many passes a completed download waits for files that are not in place (counted again when
// what is missing changes), and how many a download may go unlisted by the daemon.
inline constexpr int kMissingPasses = 40;
inline constexpr int kGonePasses = 8;

// slskd's download folder as this service sees it: SLSKD_DOWNLOAD_DIR, else slskd's own name for
// it, SLSKD_DOWNLOADS_DIR; empty when neither is set.
std::string downloadFolder();

// True when the list is not empty and every state holds "Completed" (exact case).
bool allFilesCompleted(const std::vector<slskdTransferFile>& files);

// Where the daemon stored a completed download: the folder of the first localFilename that lies,
// taken lexically, inside the download folder (one that does not is ignored with a log line),
// else the download folder joined with the last folder of the first queued file's remote name
// (of pd.Dir without files) made a local name as the daemon makes it; empty when neither gives
// one.
std::string localDirForDownload(const pendingDownload& pd,
                                const std::vector<slskdTransferFile>& files);

// Imports the completed download from `localDir` through the album steps, writing "[import] "
// lines into pd.Entry and "[monitor/import MBID] " lines into the service log, and finishes the
// job once: with success, or with the error that stopped the import. A `localDir` that is a link
// is refused. Runs on the caller's thread.
void importPendingRelease(const pendingDownload& pd, const std::string& localDir);

}  // namespace tw
