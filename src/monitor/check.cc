// The monitor's task and its passes over the pending downloads.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/background.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/fs.h"
#include "base/settings.h"
#include "base/task.h"
#include "base/text.h"
#include "monitor/monitor.h"
#include "monitor/registry.h"
#include "monitor/staging.h"

namespace tw {
namespace {

// A daemon that trickles its answer is cut off after this; the other peers' answers are handled
// meanwhile, at most this many requests at once.
constexpr Millis kTransfersDeadline{30000};
constexpr size_t kRequestsAtOnce = 8;

std::string slashes(std::string s) {
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// One form for a remote directory, whichever separators, doubled separators or "." segments the
// daemon or the peer wrote.
std::string dirKey(const std::string& dir) { return cleanPath(slashes(dir)); }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string quotedList(const std::vector<expectedFile>& files) {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += ", ";
    out += quoteQ(f.Name);
  }
  return out;
}

// Transfers that "Completed" in some other way than success still count as complete, so the
// album is imported with what arrived; the job says which files are missing and why.
void noteUnsuccessful(const pendingDownload& pd, const std::vector<slskdTransferFile>& files) {
  std::vector<std::pair<std::string, int>> states;  // in order of first appearance
  int failed = 0;
  for (const auto& f : files) {
    if (f.State == "Completed, Succeeded") continue;
    failed++;
    auto it = std::find_if(states.begin(), states.end(),
                           [&](const auto& s) { return s.first == f.State; });
    if (it == states.end()) {
      states.emplace_back(f.State, 1);
    } else {
      it->second++;
    }
  }
  if (failed == 0) return;
  std::string which;
  for (const auto& [state, n] : states) {
    if (!which.empty()) which += ", ";
    which += fmt::format("{} {}", n, quoteQ(state));
  }
  pd.Entry->appendLog(fmt::format(
      "Warning: {} of {} files in {} did not download: {}; importing the files that arrived",
      failed, files.size(), pd.Dir, which));
}

// The import of a completed download, on the lane of imports. Its job is finished whatever
// happens.
void startImport(const pendingDownload& pd, const std::string& localDir) {
  runInBackground(work::downloadImport, "import of a completed download", [pd, localDir] {
    runCatching("import of a completed download", [&] { importPendingRelease(pd, localDir); });
    if (!pd.Entry->done()) pd.Entry->finish(Error::make("the import stopped unexpectedly"));
  });
}

// What the passes remember of a download between them: how long its files have been awaited
// since what was missing last changed, and how long the daemon has not listed it. Guarded by its
// own lock, held only for a lookup or an update and never with another lock.
struct watch {
  std::shared_ptr<fetchEntry> entry;
  int missingPasses = 0;
  std::string missing;
  int gonePasses = 0;
};

class watches {
 public:
  // Forgets every download that is no longer pending.
  void keepOnly(const std::map<std::string, pendingDownload>& pending) {
    std::lock_guard lock(mu_);
    for (auto it = byMbid_.begin(); it != byMbid_.end();) {
      auto p = pending.find(it->first);
      if (p == pending.end() || p->second.Entry != it->second.entry) {
        it = byMbid_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // One more pass with `missing` not found; the passes counted, and whether it changed.
  std::pair<int, bool> missing(const pendingDownload& pd, const std::string& what) {
    std::lock_guard lock(mu_);
    watch& w = of(pd);
    bool changed = w.missing != what;
    if (changed) {
      w.missing = what;
      w.missingPasses = 0;
    }
    return {++w.missingPasses, changed};
  }
  int gone(const pendingDownload& pd) {
    std::lock_guard lock(mu_);
    return ++of(pd).gonePasses;
  }
  void listed(const pendingDownload& pd) {
    std::lock_guard lock(mu_);
    of(pd).gonePasses = 0;
  }

 private:
  watch& of(const pendingDownload& pd) {
    watch& w = byMbid_[pd.MBID];
    if (w.entry != pd.Entry) {
      w = watch();
      w.entry = pd.Entry;
    }
    return w;
  }
  std::mutex mu_;
  std::unordered_map<std::string, watch> byMbid_;
};

watches& passMemory() {
  static auto* w = new watches();  // never destroyed: a pass may run while the process exits
  return *w;
}

// Ends a pending download that cannot be imported: out of the registry, its job failed.
void failDownload(const pendingDownload& pd, const Error& why) {
  logFormat("[monitor] {} by {}: {}", quoteQ(pd.Album), pd.Artist, why.text());
  removePendingDownload(pd);
  pd.Entry->finish(why);
}

// Where a local file name from an answer lies below the download folder, lexically and without
// following links: empty when it lies elsewhere, is relative or holds control characters.
std::string insideDownloadFolder(const std::string& root, const std::string& local) {
  if (local.empty() || local[0] != '/' || hasControl(local)) return "";
  std::error_code ec;
  std::string base = cleanPath(std::filesystem::absolute(root, ec).string());
  if (ec) return "";
  std::string path = cleanPath(local);
  std::string prefix = base == "/" ? "/" : base + "/";
  if (!startsWith(path, prefix)) return "";
  std::string rel = path.substr(prefix.size());
  // A folder of its own and a name: the download folder itself holds no album.
  if (rel.find('/') == std::string::npos) return "";
  return rel;
}

// The folder a download's files are expected in, relative to the download folder.
Result<std::string> expectedFolder(const pendingDownload& pd) {
  if (!pd.Files.empty()) {
    auto place = slskdLocalPathOf(pd.Files.front().Filename);
    if (!place) return place.error();
    return std::move(place->Folder);
  }
  std::string last = pd.Dir.substr(pd.Dir.rfind('/') == std::string::npos ? 0
                                                                          : pd.Dir.rfind('/') + 1);
  return slskdLocalName(last);
}

// The files the import waits for: every queued file that the daemon lists as downloaded (all of
// them when the daemon lists none), where the daemon stores it.
Result<std::vector<expectedFile>> expectedFiles(const pendingDownload& pd,
                                                const std::vector<slskdTransferFile>* listed,
                                                const std::string& root) {
  std::vector<expectedFile> out;
  for (const auto& f : pd.Files) {
    const slskdTransferFile* t = nullptr;
    if (listed) {
      auto it = std::find_if(listed->begin(), listed->end(),
                             [&](const slskdTransferFile& x) { return x.Filename == f.Filename; });
      // One the daemon lists as ended otherwise will not come; one it does not list at all is
      // awaited like the others.
      if (it != listed->end() && it->State != "Completed, Succeeded") continue;
      if (it != listed->end()) t = &*it;
    }
    int64_t size = t && t->Size > 0 ? t->Size : f.Size;
    if (t && !t->LocalFilename.empty()) {
      std::string rel = insideDownloadFolder(root, t->LocalFilename);
      // One outside the download folder was logged when the folder was looked for.
      if (!rel.empty()) {
        out.push_back(expectedFile{dirName(rel), baseName(rel), size, true});
        continue;
      }
    }
    auto place = slskdLocalPathOf(f.Filename);
    if (!place) return place.error();
    out.push_back(expectedFile{place->Folder, place->Name, size, false});
  }
  return out;
}

// Looks for the download's files; once every one is in place at its full size, moves them into
// a staging folder and starts the import. `listed` is the directory's transfers, or null when the
// daemon no longer lists the download.
void takeWhenInPlace(const pendingDownload& pd, const std::vector<slskdTransferFile>* listed,
                     const std::string& root) {
  auto want = expectedFiles(pd, listed, root);
  if (!want) return failDownload(pd, wrap(want.error(), "cannot store the download"));
  auto folder = expectedFolder(pd);
  if (!folder) return failDownload(pd, wrap(folder.error(), "cannot store the download"));
  std::string albumName = want->empty() ? *folder : baseName(want->front().Folder);
  const std::string level = stagingLevel(pd.MBID, pd.Username, pd.Dir);
  if (pd.Restored) {
    // An import cut short by a restart goes on from the files it had staged.
    if (std::string left = leftInStaging(root, level, albumName); !left.empty()) {
      logFormat("[monitor] resuming the import of {} by {} from {}", quoteQ(pd.Album), pd.Artist,
                left);
      pd.Entry->appendLog("Resuming the import cut short by a restart, from " + left);
      removePendingDownload(pd);
      return startImport(pd, left);
    }
  }

  locatedFiles at = locateDownloadFiles(root, *want);
  if (at.refused) return failDownload(pd, at.refused);
  if (!at.missing.empty()) {
    const std::string where = joinPath(root, at.missing.front().Folder);
    const std::string names = quotedList(at.missing);
    if (!listed) {
      int passes = passMemory().gone(pd);
      logFormat("[monitor] {} by {}: not listed by the daemon, {} of {} files in {} ({}/{})",
                quoteQ(pd.Album), pd.Artist, at.found.size(), want->size(), where, passes,
                kGonePasses);
      if (passes >= kGonePasses)
        failDownload(pd, Error::make("the daemon no longer lists this download"));
      return;
    }
    auto [passes, changed] = passMemory().missing(pd, names);
    logFormat("[monitor] {} by {}: {} of {} files not yet in {} ({}/{})", quoteQ(pd.Album),
              pd.Artist, at.missing.size(), want->size(), where, passes, kMissingPasses);
    if (changed)
      pd.Entry->appendLog(fmt::format("Waiting for {} of {} files to appear in {}: {}",
                                      at.missing.size(), want->size(), where, names));
    if (passes >= kMissingPasses)
      failDownload(pd, Error::make(fmt::format("files not found in {}: {}", where, names)));
    return;
  }

  logFormat("[monitor] download complete: {} by {} → {}", quoteQ(pd.Album), pd.Artist,
            joinPath(root, want->empty() ? *folder : want->front().Folder));
  if (listed) noteUnsuccessful(pd, *listed);
  // Removed before the import starts, so that a failed import is not tried again.
  removePendingDownload(pd);
  auto staged = stageDownloadFiles(root, albumName, at.found, level);
  if (!staged) {
    logFormat("[monitor] staging {} failed: {}", quoteQ(pd.Album), staged.error().text());
    return pd.Entry->finish(wrap(staged.error(), "staging the download"));
  }
  startImport(pd, *staged);
}

// One pending download against its peer's answer.
void checkDownload(const pendingDownload& pd, const slskdPeerTransfers& answer,
                   const std::unordered_map<std::string, const slskdTransferDir*>& byDir) {
  const std::vector<slskdTransferFile>* files = nullptr;
  if (answer.Listed) {
    auto found = byDir.find(dirKey(pd.Dir));
    if (found == byDir.end()) {
      logFormat("[monitor] transfer dir not found yet for {} (peer: {})", quoteQ(pd.Dir),
                pd.Username);
    } else {
      files = &found->second->Files;
    }
  }
  if (files) {
    passMemory().listed(pd);
    if (!allFilesCompleted(*files)) {
      logFormat("[monitor] {} by {}: download still in progress", quoteQ(pd.Album), pd.Artist);
      return;
    }
  }
  std::string root = downloadFolder();
  if (root.empty()) {
    if (files) {
      (void)localDirForDownload(pd, *files);
      logFormat("[monitor] cannot determine local dir for {} by {}", quoteQ(pd.Album),
                pd.Artist);
      pd.Entry->appendLog("Error: could not determine local download path from transfer info");
      return;
    }
    // Without the download folder nothing can be found: the daemon's silence is all there is.
    if (passMemory().gone(pd) >= kGonePasses)
      failDownload(pd, Error::make("the daemon no longer lists this download"));
    return;
  }
  if (files) (void)localDirForDownload(pd, *files);
  takeWhenInPlace(pd, files, root);
}

void checkUser(const std::string& user, const std::vector<const pendingDownload*>& downloads,
               const Result<slskdPeerTransfers>& answer) {
  if (!answer) {
    logFormat("[monitor] failed to get transfers for {}: {}", user, answer.error().text());
    return;
  }
  if (!answer->Listed) logFormat("[monitor] the daemon lists no transfers from {}", user);
  // A later directory of the same name wins.
  std::unordered_map<std::string, const slskdTransferDir*> byDir;
  for (const auto& d : answer->Directories) byDir[dirKey(d.Directory)] = &d;
  for (const pendingDownload* pd : downloads) checkDownload(*pd, *answer, byDir);
}

// Reads every user's transfers, a few requests at once, and hands each answer to `handle` on the
// calling thread as soon as it is in, so that a slow peer holds up no other.
void readTransfers(const std::vector<std::string>& users,
                   const std::function<void(size_t, const Result<slskdPeerTransfers>&)>& handle) {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::pair<size_t, Result<slskdPeerTransfers>>> answers;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next++) < users.size();) {
      auto answer = readSlskdTransfers(users[k], kTransfersDeadline);
      std::lock_guard lock(mu);
      answers.emplace_back(k, std::move(answer));
      ready.notify_one();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 0; users.size() > 1 && i < std::min(users.size(), kRequestsAtOnce); i++) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer requests at once, no fewer answers
    }
  }
  if (helpers.empty()) work();
  for (size_t handled = 0; handled < users.size(); handled++) {
    std::unique_lock lock(mu);
    // With helpers running, this thread only handles; without, every answer is already in.
    ready.wait(lock, [&] { return !answers.empty(); });
    auto [k, answer] = std::move(answers.front());
    answers.pop_front();
    lock.unlock();
    handle(k, answer);
  }
  for (auto& t : helpers) t.join();
}

}  // namespace

std::string downloadFolder() {
  std::string dir = env("SLSKD_DOWNLOAD_DIR");
  return dir.empty() ? env("SLSKD_DOWNLOADS_DIR") : dir;
}

bool allFilesCompleted(const std::vector<slskdTransferFile>& files) {
  if (files.empty()) return false;
  for (const auto& f : files) {
    if (f.State.find("Completed") == std::string::npos) return false;
  }
  return true;
}

std::string localDirForDownload(const pendingDownload& pd,
                                const std::vector<slskdTransferFile>& files) {
  std::string root = downloadFolder();
  for (const auto& f : files) {
    if (f.LocalFilename.empty()) continue;
    std::string rel = root.empty() ? "" : insideDownloadFolder(root, f.LocalFilename);
    if (rel.empty()) {
      logFormat("[monitor] ignoring localFilename {}: not inside the download folder {}",
                quoteQ(f.LocalFilename), root);
      continue;
    }
    std::string dir = joinPath(root, dirName(rel));
    logFormat("[monitor] local dir from localFilename: {}", dir);
    return dir;
  }
  if (root.empty()) {
    logFormat(
        "[monitor] localFilename empty and SLSKD_DOWNLOAD_DIR not set — cannot determine local "
        "dir for {}",
        quoteQ(pd.Album));
    return "";
  }
  // The daemon stores a download in a folder named after the last remote folder, made a local
  // name; a name that cannot be one ("..", ".", none) gives no folder.
  auto folder = expectedFolder(pd);
  if (!folder) return "";
  std::string dir = joinPath(root, *folder);
  logFormat("[monitor] local dir reconstructed from SLSKD_DOWNLOAD_DIR: {}", dir);
  return dir;
}

void checkPendingDownloads() {
  // The pass works on a copy: a download registered meanwhile waits for the next pass.
  const std::map<std::string, pendingDownload> snapshot = snapshotPendingDownloads();
  passMemory().keepOnly(snapshot);
  if (snapshot.empty()) return;
  logFormat("[monitor] checking {} pending download(s)", snapshot.size());

  std::map<std::string, std::vector<const pendingDownload*>> byUser;
  for (const auto& [mbid, pd] : snapshot) byUser[pd.Username].push_back(&pd);
  std::vector<std::string> users;
  for (const auto& [user, downloads] : byUser) users.push_back(user);
  readTransfers(users, [&](size_t k, const Result<slskdPeerTransfers>& answer) {
    checkUser(users[k], byUser[users[k]], answer);
  });
}

void startMonitor() {
  runInBackground(work::monitor, "download monitor", [] {
    for (;;) {
      sleepFor(intervals().monitorPass);
      runCatching("monitor pass", [] { checkPendingDownloads(); });
    }
  });
  logWrite("[monitor] started");
}

}  // namespace tw
