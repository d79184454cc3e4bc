// The report of one batch import run, and the run state shared by the run and the page.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "lrc/lrc.h"
#include "metadata/metadata.h"

namespace tw {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

struct StepStatus {
  bool Skipped = false;
  Error Err;
  bool Failed() const { return static_cast<bool>(Err); }
};

struct CoverArtStats {
  bool Found = false;
  bool Embedded = false;
  std::string Source;
};

struct AlbumResult {
  std::string Name;
  std::string Path;
  std::shared_ptr<const MusicMetadata> Metadata;
  tw::MetadataSource MetadataSource;
  tw::LyricsStats LyricsStats;
  tw::CoverArtStats CoverArtStats;
  int TrackCount = 0;
  StepStatus CleanTags;
  StepStatus TagMetadata;
  StepStatus Lyrics;
  StepStatus ReplayGain;
  StepStatus CoverArt;
  StepStatus Move;
  std::string FatalStep;

  bool Succeeded() const { return FatalStep.empty(); }
  bool HasWarnings() const;
  // Records that the pipeline stopped at `step`; changes nothing else.
  void skippedAt(const std::string& step) { FatalStep = step; }
};

struct ImportSession {
  TimePoint StartedAt{};
  TimePoint FinishedAt{};  // the zero time until the run ends
  std::vector<std::shared_ptr<AlbumResult>> Albums;

  std::vector<std::shared_ptr<AlbumResult>> Failed() const;
  std::vector<std::shared_ptr<AlbumResult>> WithWarnings() const;
};

// --- run state ---
// importerMu guards importerRunning and lastSession; it is held only for the short copies and
// assignments below and never while calling out.

struct RunState {
  bool running = false;
  std::shared_ptr<const ImportSession> session;  // the last finished run, or null
};

// Sets the running flag if no run holds it; false when a run is already in progress.
bool claimRun();
// Makes `session` the last session, with FinishedAt set to now.
void publishSession(std::shared_ptr<ImportSession> session);
// Clears the running flag.
void endRun();
// A copy of the flag and the last-session reference.
RunState readRunState();

}  // namespace tw
