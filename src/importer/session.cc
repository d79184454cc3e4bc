/*
 * Sorts a session's albums into failed ones and ones with warnings, and holds the process-wide run
 * state behind one mutex. A run goes through claimRun, setRunProgress as it advances,
 * publishSession and then endRun. readRunState copies the flag, session and progress under one
 * lock, so they belong to the same moment.
 */
#include "importer/session.h"

#include "base/thread_annotations.h"
#include "state/state.h"

namespace tw {
namespace {

mutex importerMu;
bool importerRunning GUARDED_BY(importerMu) = false;
std::shared_ptr<const ImportSession> lastSession GUARDED_BY(importerMu);
runProgress progressNow GUARDED_BY(importerMu);

}  // namespace

std::vector<std::shared_ptr<AlbumResult>> ImportSession::Failed() const {
  std::vector<std::shared_ptr<AlbumResult>> out;
  for (const auto& a : Albums)
    if (!a->FatalStep.empty()) out.push_back(a);
  return out;
}

std::vector<std::shared_ptr<AlbumResult>> ImportSession::WithWarnings() const {
  std::vector<std::shared_ptr<AlbumResult>> out;
  for (const auto& a : Albums)
    if (a->FatalStep.empty() && a->HasWarnings()) out.push_back(a);
  return out;
}

bool claimRun() {
  mutexLock lock(importerMu);
  if (importerRunning) return false;
  importerRunning = true;
  // Cleared under the same lock as the flag, so no reader sees the new run with old progress.
  progressNow = {};
  return true;
}

void publishSession(std::shared_ptr<ImportSession> session) {
  session->FinishedAt = Clock::now();
  // Written before it is published: the store's lock is never taken under importerMu.
  if (stateStore* db = processState()) (void)db->putSession(sessionText(*session));
  mutexLock lock(importerMu);
  // Readers share this object without a lock from here on, so it must not change afterwards.
  lastSession = std::move(session);
}

void restoreSession(std::shared_ptr<const ImportSession> session) {
  mutexLock lock(importerMu);
  lastSession = std::move(session);
}

void endRun() {
  mutexLock lock(importerMu);
  importerRunning = false;
  progressNow = {};
}

void setRunProgress(runProgress progress) {
  mutexLock lock(importerMu);
  progressNow = std::move(progress);
}

RunState readRunState() {
  mutexLock lock(importerMu);
  return RunState{importerRunning, lastSession, progressNow};
}

}  // namespace tw
