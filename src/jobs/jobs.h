// Fetch jobs: each acquisition that the Discover tab follows (one release, an artist's
// discography, or an album such a discography queued) is a fetchEntry with a growing log and one
// final outcome, kept in a process-wide registry by id.
//
//   auto job = newFetchEntry(mbid, "Radiohead", "OK Computer");
//   auto folder = fetchRelease(job->Artist, job->Album, job->logf());
//   if (!folder) job->finish(folder.error());
//
// Entries are shared: the registry, the task running the job and a pending download all hold
// them, and they live as long as any holder. Entries are never removed from the registry.
//
// Locks: the registry's lock `fetchesMu` guards the map only; each entry has its own lock for its
// fields. Where both are held, `fetchesMu` is taken first; no path takes `fetchesMu` while it holds
// an entry's lock. Every function here may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tw {

// A copy of an entry's fields at one moment; later lines do not reach it.
struct fetchSnapshot {
  std::string ID;
  std::string Artist;
  std::string Album;
  std::vector<std::string> Log;
  bool Done = false;
  bool Success = false;
  std::string ErrMsg;
};

// The JSON form of a job: "id", "artist", "album" (always), "log" (null without lines), "done",
// "success", and "error" only when ErrMsg is set.
ojson toJson(const fetchSnapshot& job);

// One fetch job. ID, Artist and Album are set at creation and never change; the rest is guarded
// by the entry's own lock.
class fetchEntry : public std::enable_shared_from_this<fetchEntry> {
 public:
  fetchEntry(std::string id, std::string artist, std::string album);

  const std::string ID;
  const std::string Artist;
  const std::string Album;

  // Appends `msg` unchanged as one line.
  void appendLog(const std::string& msg);
  // Ends the job: with an error it records the error's text and fails, otherwise it succeeds.
  void finish(const Error& err);
  fetchSnapshot snapshot() const;
  bool done() const;
  // The job's log function: appendLog bound to this entry, holding it alive.
  std::function<void(const std::string&)> logf();

 private:
  friend std::vector<fetchSnapshot> listFetchEntries();
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  bool done_ = false;
  bool success_ = false;
  std::string errMsg_;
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

// The entry registered under `id`, or null.
std::shared_ptr<fetchEntry> findFetchEntry(const std::string& id);

// Every registered entry, in the registry's walking order (not defined), each read under its own
// lock while the registry's lock is held. The logs are left out (Log empty): a listing shows none.
std::vector<fetchSnapshot> listFetchEntries();

}  // namespace tw
