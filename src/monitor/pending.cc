// The registry of pending downloads.
#include <fmt/format.h>

#include <mutex>

#include "base/console.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "monitor/monitor.h"
#include "monitor/registry.h"

namespace tw {
namespace {

// Held only for a copy, a store or a removal, and never together with another lock.
mutex pendingMu;

std::map<std::string, pendingDownload>& pendingDownloads() REQUIRES(pendingMu) {
  // Never destroyed: the monitor's task may still run while the process exits.
  static auto* map = new std::map<std::string, pendingDownload>();
  return *map;
}

}  // namespace

void registerDownload(const std::string& mbid, const std::string& artist, const std::string& album,
                      const albumFolder& folder, std::shared_ptr<fetchEntry> entry) {
  pendingDownload pd{mbid, artist, album, folder.Username, folder.Dir, folder.Files, entry, false};
  if (!pd.Entry) {
    pd.Entry = newFetchEntry(mbid, artist, album);
    pd.Entry->appendLog(fmt::format("Queued {} files from {} — waiting for download",
                                    folder.Files.size(), folder.Username));
  }
  // Stored before a pass can see it: its import may end the job (forgetting it) at once.
  if (stateStore* db = processState()) {
    storedPending kept{mbid, pd.Entry->Key, artist, album, folder.Username, folder.Dir, {}};
    for (const slskdFile& f : folder.Files) kept.files.push_back({f.Filename, f.Size});
    (void)db->putPending(kept);
  }
  {
    mutexLock lock(pendingMu);
    pendingDownloads()[mbid] = std::move(pd);
  }
  logFormat("[monitor] registered: {} by {} (mbid: {}, peer: {}, {} files)", quoteQ(album), artist,
            mbid, folder.Username, folder.Files.size());
}

Result<std::set<int64_t>> restorePendingDownloads() {
  std::set<int64_t> jobs;
  stateStore* db = processState();
  if (!db) return jobs;
  auto kept = db->loadPending();
  if (!kept) return kept.error();
  for (const storedPending& p : *kept) {
    auto entry = findFetchEntryByKey(p.job);
    if (!entry) continue;
    pendingDownload pd{p.mbid, p.artist, p.album, p.username, p.dir, {}, entry, true};
    for (const storedFile& f : p.files) pd.Files.push_back(slskdFile{f.filename, f.size, {}, {}});
    mutexLock lock(pendingMu);
    pendingDownloads()[p.mbid] = std::move(pd);
    jobs.insert(p.job);
  }
  return jobs;
}

std::map<std::string, pendingDownload> snapshotPendingDownloads() {
  mutexLock lock(pendingMu);
  return pendingDownloads();
}

void removePendingDownload(const pendingDownload& pd) {
  mutexLock lock(pendingMu);
  auto it = pendingDownloads().find(pd.MBID);
  if (it == pendingDownloads().end()) return;
  const pendingDownload& now = it->second;
  // A download registered again under the MBID meanwhile is a new one and stays pending.
  if (now.Entry != pd.Entry || now.Username != pd.Username || now.Dir != pd.Dir) return;
  pendingDownloads().erase(it);
}

}  // namespace tw
