// The monitor's task and its passes over the pending downloads.
#include <fmt/format.h>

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

namespace tw {
namespace {

std::string slashes(std::string s) {
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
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

}  // namespace

bool allFilesCompleted(const std::vector<slskdTransferFile>& files) {
  if (files.empty()) return false;
  for (const auto& f : files) {
    if (f.State.find("Completed") == std::string::npos) return false;
  }
  return true;
}

std::string localDirForDownload(const pendingDownload& pd,
                                const std::vector<slskdTransferFile>& files) {
  for (const auto& f : files) {
    if (f.LocalFilename.empty()) continue;
    std::string dir = dirName(f.LocalFilename);
    logFormat("[monitor] local dir from localFilename: {}", dir);
    return dir;
  }
  std::string root = env("SLSKD_DOWNLOAD_DIR");
  if (root.empty()) {
    logFormat(
        "[monitor] localFilename empty and SLSKD_DOWNLOAD_DIR not set — cannot determine local "
        "dir for {}",
        quoteQ(pd.Album));
    return "";
  }
  // The daemon stores a download in a folder named after the last remote directory. Only a plain
  // name makes a folder right inside the download folder; anything else could lead out of it.
  std::string last = baseName(pd.Dir);
  if (last.empty() || last == "." || last == ".." || last == "/") return "";
  std::string dir = joinPath(root, last);
  if (dirName(dir) != cleanPath(root)) return "";
  logFormat("[monitor] local dir reconstructed from SLSKD_DOWNLOAD_DIR: {}", dir);
  return dir;
}

void checkPendingDownloads() {
  // The pass works on a copy: a download registered meanwhile waits for the next pass.
  const std::map<std::string, pendingDownload> snapshot = snapshotPendingDownloads();
  if (snapshot.empty()) return;
  logFormat("[monitor] checking {} pending download(s)", snapshot.size());

  std::map<std::string, std::vector<const pendingDownload*>> byUser;
  for (const auto& [mbid, pd] : snapshot) byUser[pd.Username].push_back(&pd);

  for (const auto& [user, downloads] : byUser) {
    auto dirs = getSlskdTransfers(user);
    if (!dirs) {
      logFormat("[monitor] failed to get transfers for {}: {}", user, dirs.error().text());
      continue;
    }
    // A later directory of the same name wins.
    std::unordered_map<std::string, const std::vector<slskdTransferFile>*> byDir;
    for (const auto& d : *dirs) byDir[slashes(d.Directory)] = &d.Files;

    for (const pendingDownload* pd : downloads) {
      auto found = byDir.find(slashes(pd->Dir));
      if (found == byDir.end()) {
        logFormat("[monitor] transfer dir not found yet for {} (peer: {})", quoteQ(pd->Dir), user);
        continue;
      }
      const auto& files = *found->second;
      if (!allFilesCompleted(files)) {
        logFormat("[monitor] {} by {}: download still in progress", quoteQ(pd->Album), pd->Artist);
        continue;
      }
      std::string localDir = localDirForDownload(*pd, files);
      if (localDir.empty()) {
        logFormat("[monitor] cannot determine local dir for {} by {}", quoteQ(pd->Album),
                  pd->Artist);
        pd->Entry->appendLog("Error: could not determine local download path from transfer info");
        continue;
      }
      logFormat("[monitor] download complete: {} by {} → {}", quoteQ(pd->Album), pd->Artist,
                localDir);
      noteUnsuccessful(*pd, files);
      // Removed before the import starts, so that a failed import is not tried again.
      removePendingDownload(*pd);
      startImport(*pd, localDir);
    }
  }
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
