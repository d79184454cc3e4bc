#include <memory>
#include <string>

#include "base/base.h"
#include "files/files.h"
#include "importer/album.h"
#include "importer/importer.h"

namespace tw {
namespace {

// Clustering and every album folder in name order. A folder that cannot be clustered or listed
// ends the run early, without the closing line.
void importFolder(ImportSession& session, const std::string& importDir,
                  const std::string& libraryDir) {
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
  for (const auto& entry : *entries) {
    if (entry.isDir) importAlbum(session, importDir, libraryDir, entry.name);
  }
  printLine({"\n=== Import Complete ==="});
}

}  // namespace

void RunImporter() {
  const std::string importDir = env("IMPORT_DIR");
  const std::string libraryDir = env("LIBRARY_DIR");
  if (!claimRun()) return;
  if (importDir.empty() || libraryDir.empty()) {
    logLine({"IMPORT_DIR and LIBRARY_DIR must be set"});
    endRun();
    return;
  }
  auto session = std::make_shared<ImportSession>();
  session->StartedAt = Clock::now();
  printLine({"=== Starting Import ==="});
  importFolder(*session, importDir, libraryDir);
  publishSession(session);
  endRun();
}

}  // namespace tw
