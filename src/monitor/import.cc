// The import of a completed download: the second driver of the album steps. Its texts go into the
// download's job as "[import] " lines and into the service log; what stops it finishes the job.
#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "album/album.h"
#include "base/console.h"
#include "base/fs.h"
#include "base/settings.h"
#include "files/files.h"
#include "monitor/monitor.h"
#include "monitor/staging.h"

namespace tw {
namespace {

class jobReporter : public albumReporter {
 public:
  explicit jobReporter(const pendingDownload& pd) : pd_(pd) {}

  void progress(const std::string& msg) {
    pd_.Entry->appendLog("[import] " + msg);
    logFormat("[monitor/import {}] {}", pd_.MBID, msg);
  }

  // Failures of the fatal steps are not progress lines: they end the job.
  void stepFinished(const stepEntry& step, const Error& err, const AlbumResult& result) override {
    switch (step.Step) {
      case albumStep::CleanTags:
        if (err) progress("Clean tags warning: " + err.text());
        return;
      case albumStep::TagMetadata:
        if (!err)
          progress(fmt::format("Tagged via {}: {} — {}", result.MetadataSource,
                               result.Metadata->Artist, result.Metadata->Album));
        return;
      case albumStep::Lyrics:
        if (err) return progress("Lyrics warning: " + err.text());
        if (noLyricsAtAll(result.LyricsStats)) progress("No lyrics found for any track");
        return;
      case albumStep::ReplayGain:
        if (!err) progress("ReplayGain applied");
        return;
      case albumStep::CoverDownload:
        if (err) progress("Cover art download warning: " + err.text());
        return;
      case albumStep::CoverArt:
        // A folder without a cover image passes the step with nothing embedded.
        if (!err)
          progress(result.CoverArtStats.Embedded ? "Cover art embedded"
                                                 : "No cover art found; tracks left without one");
        return;
      case albumStep::Move:
        return;
    }
  }

  void placementFailed(placement what, const std::string&, const Error& err) override {
    switch (what) {
      case placement::Track:
        return progress("Move warning: " + err.text());
      case placement::Lyrics:
        return progress("Move lyrics warning: " + err.text());
      case placement::Cover:
        return progress("Move cover warning: " + err.text());
    }
  }

 private:
  static bool noLyricsAtAll(const LyricsStats& s) {
    return s.Total > 0 && s.Downloaded() == 0 && s.AlreadyHad == 0;
  }

  const pendingDownload& pd_;
};

// What a fatal step's error is wrapped in.
std::string_view fatalContext(albumStep step) {
  switch (step) {
    case albumStep::TagMetadata:
      return "metadata failed";
    case albumStep::ReplayGain:
      return "ReplayGain failed";
    case albumStep::CoverArt:
      return "cover embed failed";
    default:
      std::abort();  // no other step stops an album
  }
}

// The steps on the folder; the error that stopped them, if any.
Error importFolder(const pendingDownload& pd, const std::string& localDir, jobReporter& out) {
  out.progress("Starting import from " + localDir);
  const std::string libraryDir = env("LIBRARY_DIR");
  if (libraryDir.empty()) return Error::make("LIBRARY_DIR is not set");
  // As the batch import passes over links: a linked album folder would lead out of the folder.
  struct stat st;
  if (::lstat(localDir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Error::make(fmt::format("refusing {}: a link, not a folder", localDir));
  auto tracks = getAudioFiles(localDir);
  if (!tracks) return wrap(tracks.error(), "scanning audio files");
  if (tracks->empty()) return Error::make("no audio files found in " + localDir);
  out.progress(fmt::format("Found {} tracks", tracks->size()));

  AlbumResult result;
  result.Name = baseName(localDir);
  result.Path = localDir;
  result.TrackCount = static_cast<int>(tracks->size());
  // A peer's files never replace the user's: a name the library already holds leaves the
  // download's file where it is, with a warning naming both.
  placedFiles placed(placementRule::neverReplace);
  albumOutcome outcome = RunAlbumSteps(
      albumImport{localDir, std::move(*tracks), libraryDir, pd.MBID, &placed}, result, out);
  if (outcome.fatal) return wrap(outcome.err, fatalContext(outcome.fatal->Step));
  out.progress("Placed in " + joinPath(sanitize(result.Metadata->Artist),
                                       sanitize(albumFolderName(*result.Metadata))));
  if (outcome.trackMove) return wrap(outcome.trackMove, "import completed with move errors");
  out.progress("Import complete");
  return {};
}

}  // namespace

void importPendingRelease(const pendingDownload& pd, const std::string& localDir) {
  jobReporter out(pd);
  Error err = importFolder(pd, localDir, out);
  // What the import moved out of its staging folder leaves no empty folders behind.
  removeEmptyStaging(localDir);
  std::error_code ec;
  if (err && !std::filesystem::is_empty(localDir, ec) && !ec)
    out.progress("Import failed; the files stayed in " + localDir);
  pd.Entry->finish(err);
}

}  // namespace tw
