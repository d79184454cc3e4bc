/*
 * Turns the events of a batch import into console lines, and stores output for later when albums
 * overlap. The step and placement callbacks look their wording up in two tables and add the album
 * folder that albumStarting stored for the thread, so albumStarting has to come first on that
 * thread. An outputBlock collects bytes per descriptor until release writes them out.
 */
#include "importer/console.h"

#include <unistd.h>

#include "base/console.h"
#include "base/file_write.h"

namespace tw {
namespace {

struct stepLines {
  const char* starting;  // printed before the step, with the album folder when `withDir`
  bool withDir;
  const char* failed;  // printed when it fails, with the error when `withErr`
  bool withErr;
};

stepLines linesOf(albumStep step) {
  switch (step) {
    case albumStep::CleanTags:
      return {"→ Cleaning album tags:", false, "Cleaning album tags failed:", true};
    case albumStep::TagMetadata:
      return {"→ Tagging album metadata:", false, "Metadata failed, skipping album:", true};
    // The only step whose failure line leaves out the error text.
    case albumStep::Lyrics:
      return {"→ Fetching synced lyrics from LRCLIB:", false, "Failed to download synced lyrics.",
              false};
    case albumStep::ReplayGain:
      return {"→ Applying ReplayGain to album:", true, "ReplayGain failed, skipping album:", true};
    case albumStep::CoverDownload:
      return {"→ Downloading cover art for album:", true, "Cover art download failed:", true};
    case albumStep::CoverArt:
      return {"→ Embedding cover art for album:", true,
              "Cover embed failed, skipping album:", true};
    case albumStep::Move:
      break;  // the placements have lines of their own
  }
  // Null texts make stepStarting and stepFinished print nothing, so a failing Move shows up only
  // through placementFailed.
  return {nullptr, false, nullptr, false};
}

struct placementLines {
  const char* placing;  // with the album folder
  const char* failed;   // with the file's path and the error
};

placementLines linesOf(placement what) {
  switch (what) {
    case placement::Track:
      return {"→ Moving tracks into library for album:", "Failed to move track:"};
    case placement::Lyrics:
      return {"→ Moving lyrics into library for album:", "Failed to move lyrics:"};
    case placement::Cover:
      return {"→ Moving album cover into library for album:", "Failed to cover image:"};
  }
  // Empty rather than null, because placing and placementFailed pass these texts on unchecked.
  return {"", ""};
}

}  // namespace

thread_local std::string consoleReporter::dir_;

void consoleReporter::runStarting() { printLine({"=== Starting Import ==="}); }

void consoleReporter::libraryOnAnotherFileSystem() {
  printLine(
      {"Note: IMPORT_DIR and LIBRARY_DIR are on different file systems, so no file can be "
       "moved into the library; set COPYMODE=true to copy instead"});
}

void consoleReporter::albumStarting(const std::string& name, const std::string& dir) {
  // Kept per thread, since workers sharing this reporter would otherwise print each other's
  // folder.
  dir_ = dir;
  printLine({"\n===== Album:", name, "====="});
}

// Takes the folder as an argument because importAlbum calls this before albumStarting, when dir_
// still names the thread's previous album, if any.
void consoleReporter::scanFailed(const std::string& dir, const Error& err) {
  printLine({"Skipping (error scanning):", dir, err.text()});
}

void consoleReporter::runFinished() { printLine({"\n=== Import Complete ==="}); }

void consoleReporter::stepStarting(const stepEntry& step) {
  stepLines lines = linesOf(step.Step);
  if (!lines.starting) return;
  if (lines.withDir) {
    printLine({lines.starting, dir_});
  } else {
    printLine({lines.starting});
  }
}

void consoleReporter::stepFinished(const stepEntry& step, const Error& err, const AlbumResult&) {
  stepLines lines = linesOf(step.Step);
  if (!err || !lines.failed) return;
  if (lines.withErr) {
    printLine({lines.failed, err.text()});
  } else {
    printLine({lines.failed});
  }
}

void consoleReporter::placing(placement what) { printLine({linesOf(what).placing, dir_}); }

void consoleReporter::placementFailed(placement what, const std::string& path, const Error& err) {
  printLine({linesOf(what).failed, path, err.text()});
}

}  // namespace tw

namespace tw {

void outputBlock::hold(int fd, std::string_view bytes) {
  // A new piece starts only when the descriptor changes, which keeps the interleaving: "a" and "b"
  // to 1, "c" to 2, then "d" to 1 become (1, "ab"), (2, "c"), (1, "d").
  if (pieces_.empty() || pieces_.back().first != fd) pieces_.emplace_back(fd, std::string());
  pieces_.back().second.append(bytes);
}

// Takes no lock: albumPool calls it only after the worker has marked the slot finished, so hold is
// no longer running on this block.
void outputBlock::release() {
  for (const auto& [fd, bytes] : pieces_) {
    // As with every console line: a console that cannot be written to has nowhere to report it.
    (void)writeAll(fd, bytes, fd == STDOUT_FILENO ? "standard output" : "standard error");
  }
  pieces_.clear();
}

}  // namespace tw
