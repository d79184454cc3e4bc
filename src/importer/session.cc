#include "importer/session.h"

#include "state/state.h"

namespace tw {
namespace {

std::mutex importerMu;
bool importerRunning = false;
std::shared_ptr<const ImportSession> lastSession;
runProgress progressNow;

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
  std::lock_guard lock(importerMu);
  if (importerRunning) return false;
  importerRunning = true;
  progressNow = {};
  return true;
}

void publishSession(std::shared_ptr<ImportSession> session) {
  session->FinishedAt = Clock::now();
  // Written before it is published: the store's lock is never taken under importerMu.
  if (stateStore* db = processState()) (void)db->putSession(sessionText(*session));
  std::lock_guard lock(importerMu);
  lastSession = std::move(session);
}

void restoreSession(std::shared_ptr<const ImportSession> session) {
  std::lock_guard lock(importerMu);
  lastSession = std::move(session);
}

void endRun() {
  std::lock_guard lock(importerMu);
  importerRunning = false;
  progressNow = {};
}

void setRunProgress(runProgress progress) {
  std::lock_guard lock(importerMu);
  progressNow = std::move(progress);
}

RunState readRunState() {
  std::lock_guard lock(importerMu);
  return RunState{importerRunning, lastSession, progressNow};
}

}  // namespace tw
