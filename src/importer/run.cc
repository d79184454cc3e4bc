#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "files/files.h"
#include "importer/console.h"
#include "importer/importer.h"

namespace tw {
namespace {

// The album sequence for the import folder's entry `name`: its tracks, its report entry, the
// album steps. A folder without tracks at its top level, or one that cannot be listed, makes no
// report entry.
void importAlbum(ImportSession& session, const std::string& importDir,
                 const std::string& libraryDir, const std::string& name, placedFiles& placed,
                 batchReporter& out) {
  albumImport album{joinPath(importDir, name), {}, libraryDir, "", &placed};
  auto tracks = getAudioFiles(album.Dir);
  if (!tracks) return out.scanFailed(album.Dir, tracks.error());
  if (tracks->empty()) return;
  album.Tracks = std::move(*tracks);

  out.albumStarting(name, album.Dir);
  auto result = std::make_shared<AlbumResult>();
  result->Name = name;
  result->Path = album.Dir;
  result->TrackCount = static_cast<int>(album.Tracks.size());
  session.Albums.push_back(result);
  (void)RunAlbumSteps(album, *result, out);
}

// Clustering and every album folder in name order. A folder that cannot be clustered or listed
// ends the run early, without the closing line.
void importFolder(ImportSession& session, const std::string& importDir,
                  const std::string& libraryDir, batchReporter& out) {
  if (auto err = cluster(importDir); err) {
    logLine({"Failed to cluster top-level audio files:", err.text()});
    return;
  }
  auto entries = listDir(importDir);
  if (!entries) {
    logLine({"Failed to read import dir:", entries.error().text()});
    return;
  }
  // Judged from the entry itself: a link to a folder is passed over like any other non-folder.
  std::vector<std::string> folders;
  for (const auto& entry : *entries) {
    if (entry.isDir) folders.push_back(entry.name);
  }
  // The page shows how many of the run's albums are done: the folders with tracks at their top.
  std::vector<bool> isAlbum;
  runProgress progress;
  for (const auto& name : folders) {
    auto tracks = getAudioFiles(joinPath(importDir, name));
    isAlbum.push_back(tracks && !tracks->empty());
    if (isAlbum.back()) progress.total++;
  }
  setRunProgress(progress);

  placedFiles placed;
  for (size_t i = 0; i < folders.size(); i++) {
    if (isAlbum[i]) {
      progress.album = folders[i];
      setRunProgress(progress);
    }
    importAlbum(session, importDir, libraryDir, folders[i], placed, out);
    if (isAlbum[i]) {
      progress.album.clear();
      progress.done++;
      setRunProgress(progress);
    }
  }
  out.runFinished();
}

// The run, once it holds the running flag.
void runClaimed(batchReporter& out) {
  // However the run ends, the next one may start.
  scopeExit release([] { endRun(); });
  const std::string importDir = env("IMPORT_DIR");
  const std::string libraryDir = env("LIBRARY_DIR");
  if (importDir.empty() || libraryDir.empty()) {
    logLine({"IMPORT_DIR and LIBRARY_DIR must be set"});
    return;
  }
  auto session = std::make_shared<ImportSession>();
  session->StartedAt = Clock::now();
  out.runStarting();
  // Said once, before the first move fails: with no copy fallback every file would stay behind.
  if (!copyModeOn() && onDifferentFileSystems(importDir, libraryDir))
    out.libraryOnAnotherFileSystem();
  importFolder(*session, importDir, libraryDir, out);
  publishSession(session);
}

}  // namespace

void RunImporter() {
  consoleReporter console;
  RunImporterWith(console);
}

void RunImporterWith(batchReporter& reporter) {
  // A run stopped by an exception publishes nothing: the page keeps the last finished run.
  runCatching("import run", [&] {
    if (claimRun()) runClaimed(reporter);
  });
}

void runClaimedImport() {
  consoleReporter console;
  runCatching("import run", [&] { runClaimed(console); });
}

}  // namespace tw
