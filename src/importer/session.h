// The report of one batch import run (an AlbumResult per album, see album/album.h), and the run
// state shared by the run and the page.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
// importerMu guards importerRunning, lastSession and the running run's progress; it is held only
// for the short copies and assignments below and never while calling out.

// How far the running import is, for the page to follow it.
struct runProgress {
  std::string album;  // the album going through the steps; empty before the first and between two
  int done = 0;       // albums of this run that are done
  int total = 0;      // albums this run found; 0 until the import folder has been listed

  bool operator==(const runProgress&) const = default;
};

struct RunState {
  bool running = false;
  std::shared_ptr<const ImportSession> session;  // the last finished run, or null
  runProgress progress;                          // while running; empty otherwise
};

// Sets the running flag if no run holds it; false when a run is already in progress.
bool claimRun();
// Makes `session` the last session, with FinishedAt set to now.
void publishSession(std::shared_ptr<ImportSession> session);
// Clears the running flag and the progress.
void endRun();
// Publishes how far the running import is; called by the run that holds the flag.
void setRunProgress(runProgress progress);
// A copy of the flag, the last-session reference and the progress.
RunState readRunState();

// --- kept across restarts (with a state store) ---
// publishSession writes the session to the process's state store, when there is one.
// The session's stored form (JSON text), and the session read back from it.
std::string sessionText(const ImportSession& session);
Result<std::shared_ptr<ImportSession>> sessionFromText(std::string_view text);
// Makes `session` the last session as it is (start-up, before any run).
void restoreSession(std::shared_ptr<const ImportSession> session);
// Loads the store's last session, if any: whether there was one, or the store's error.
Result<bool> restoreLastSession();

}  // namespace tw
