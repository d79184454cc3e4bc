// The report of one batch import run (an AlbumResult per album, see album/album.h), and the run
// state shared by the run and the page.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "album/album.h"

namespace tw {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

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
