// Fetch jobs: each acquisition that the Discover tab follows (one release, an artist's
// discography, or an album such a discography queued) is a fetchEntry with a growing log and one
// final outcome, kept in a process-wide registry by id.
//
//   auto job = newFetchEntry(mbid, "Radiohead", "OK Computer");
//   auto folder = fetchRelease(job->Artist, job->Album, job->logf());
//   if (!folder) job->finish(folder.error());
//
// Entries are shared: the registry, the task running the job and a pending download all hold
// them, and they live as long as any holder.
//
// A job's log keeps its first logHeadLines and its last logTailLines lines, with one line between
// them saying how many were left out; a line appended again right after itself is kept once, with
// " (×N)" after it. With a state store (STATE_DIR) every change of a job is written through to it,
// and the registry keeps in memory only the running jobs and the keptFinishedJobs most recently
// finished: an older job is found from the store, and no longer listed. Without a store every
// entry stays in the registry for the life of the process.
//
// Locks: the registry's lock `fetchesMu` guards the map only; each entry has its own lock for its
// fields. Where both are held, `fetchesMu` is taken first; no path takes `fetchesMu` while it holds
// an entry's lock. Every function here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "state/state.h"

namespace tw {

inline constexpr size_t logHeadLines = 100;
inline constexpr size_t logTailLines = 900;
inline constexpr size_t keptFinishedJobs = 500;
inline constexpr size_t maxJobWarnings = 20;  // the first ones are kept

// One kept line of a job's log and how many times in a row it came. Its number among the job's
// lines follows from its place.
struct keptLine {
  std::string text;
  int64_t count = 1;
};

// A copy of an entry's fields at one moment; later lines do not reach it.
struct fetchSnapshot {
  std::string ID;
  std::string Artist;
  std::string Album;
  std::vector<std::string> Log;
  bool Done = false;
  bool Success = false;
  std::string ErrMsg;
  std::vector<std::string> Warnings;  // what went amiss without failing the job, in log order
  int64_t StartedMs = 0;              // milliseconds since the epoch
  int64_t EndedMs = 0;                // 0 while running
};

// The JSON form of a job: "id", "artist", "album" (always), "log" (null without lines), "done",
// "success", "error" only when ErrMsg is set, "warnings" (always, [] for none), "started" and,
// once done, "ended" (RFC 3339 times in UTC, to the second).
ojson toJson(const fetchSnapshot& job);

// The warning a log line of a job stands for, or nothing: files of a download that did not
// arrive, no cover art, metadata from the files' tags only, no lyrics for any track, albums of a
// discography that could not be queued.
std::optional<std::string> warningOf(std::string_view line);

// One fetch job. ID, Artist and Album are set at creation and never change; the rest is guarded
// by the entry's own lock.
class fetchEntry : public std::enable_shared_from_this<fetchEntry> {
 public:
  // A job of this process only (not in the registry, never written to the store).
  fetchEntry(std::string id, std::string artist, std::string album);
  // A job as the store kept it; it writes through to the store when `persisted`.
  fetchEntry(const storedJob& job, bool persisted);

  const std::string ID;
  const std::string Artist;
  const std::string Album;
  const int64_t Key;  // unique in the process (and in the store); larger is newer

  // Appends `msg` unchanged as one line; the same text as the last line counts that line again.
  void appendLog(const std::string& msg);
  // Ends the job: with an error it records the error's text and fails, otherwise it succeeds.
  void finish(const Error& err);
  fetchSnapshot snapshot() const;
  bool done() const;
  // The job's log function: appendLog bound to this entry, holding it alive.
  std::function<void(const std::string&)> logf();
  // Asks the job's task to stop; the task looks at the flag between its steps.
  void requestCancel() { cancelled_ = true; }
  bool cancelRequested() const { return cancelled_; }

 private:
  friend std::vector<fetchSnapshot> listFetchEntries();
  friend struct fetchRegistry;
  keptLine* lastLine() REQUIRES(mu_);
  void noteWarning(std::string_view line) REQUIRES(mu_);
  const keptLine& tailLine(size_t i) const REQUIRES(mu_) {
    return tail_[(tailStart_ + i) % tail_.size()];
  }
  storedJob storedForm() const REQUIRES(mu_);

  mutable mutex mu_;
  std::vector<keptLine> head_ GUARDED_BY(mu_);  // the first lines (numbered from 0)
  // The last lines; once full, a ring whose oldest is at tailStart_.
  std::vector<keptLine> tail_ GUARDED_BY(mu_);
  size_t tailStart_ GUARDED_BY(mu_) = 0;
  int64_t lineCount_ GUARDED_BY(mu_) = 0;  // distinct lines appended
  int64_t omitted_ GUARDED_BY(mu_) = 0;    // dropped between head_ and tail_
  bool done_ GUARDED_BY(mu_) = false;
  bool success_ GUARDED_BY(mu_) = false;
  std::string errMsg_ GUARDED_BY(mu_);
  std::vector<std::string> warnings_ GUARDED_BY(mu_);  // of every line appended, kept or not
  int64_t startedMs_ GUARDED_BY(mu_) = 0;
  int64_t endedMs_ GUARDED_BY(mu_) = 0;
  // Written through to the process's store; false without one, for a job replaced under its id,
  // and once a write of it failed (it then goes on in memory only).
  bool persisted_ GUARDED_BY(mu_) = false;
  std::atomic<bool> cancelled_{false};
};

// A new entry stored in the registry under `id`, replacing any entry there. Whoever holds the
// replaced entry can still write to it, but it is no longer found or listed.
std::shared_ptr<fetchEntry> newFetchEntry(const std::string& id, const std::string& artist,
                                          const std::string& album);

// The same as one step under the registry's lock, unless an entry under `id` is still running:
// then nothing changes and the result is null. Two such calls at once for one id create one job.
std::shared_ptr<fetchEntry> newFetchEntryUnlessRunning(const std::string& id,
                                                       const std::string& artist,
                                                       const std::string& album);

// The entry registered under `id`, else (with a store) the one the store keeps under `id`, else
// null. An entry from the store is finished and no longer in the registry.
std::shared_ptr<fetchEntry> findFetchEntry(const std::string& id);

// Every registered entry, newest first, each read under its own lock while the registry's lock is
// held. The logs and errors are left out (Log and ErrMsg empty): a listing shows neither.
std::vector<fetchSnapshot> listFetchEntries();
// Grows with every change to what listFetchEntries shows (an entry filed, replaced or dropped, a
// job finished), so that a listing built after reading it may be kept until it grows again.
uint64_t fetchListChanges();

// Forgets every finished job, in the registry and in the store: it is no longer listed nor found.
// Running entries stay. How many were taken out of the registry.
size_t clearFinishedFetchEntries();

// --- start-up with a store ---
// Loads the store's running jobs and its most recently finished ones into the registry, which
// must be empty; the count of jobs loaded, or the store's error.
Result<size_t> restoreFetchEntries();
// The registered entry with this key, or null.
std::shared_ptr<fetchEntry> findFetchEntryByKey(int64_t key);
// Finishes every running entry whose key is not in `keep` with the error `why`, after one log line
// of the same text; how many.
size_t finishRunningEntriesExcept(const std::set<int64_t>& keep, const std::string& why);
// Forgets every registered entry (tests only).
void clearFetchRegistryForTest();

}  // namespace tw
