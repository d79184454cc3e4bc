// The service's state kept across restarts: fetch jobs with their logs, pending downloads and the
// last import report, in one SQLite database (STATE_DIR/tarnwick.db). Every SQL statement of the
// service lives in this module; the others hand it plain records.
//
//   if (auto err = openProcessState(env("STATE_DIR")); err) return exitWith(err);  // start-up
//   if (stateStore* db = processState()) db->appendLine(job, line, -1);
//
// Without STATE_DIR there is no store (processState() is null) and everything lives in memory.
// Each change is one transaction, written through as it happens; the database runs in WAL mode,
// so a killed process leaves every committed change and no half of one. A write that fails is
// logged ("[state] ..."), one line per failure, and the caller goes on in memory.
//
// Locks: the store's own lock is a leaf: taken last, held for one statement group, nothing else
// is locked or called under it. Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tw {

// The schema version this build writes (PRAGMA user_version). Older databases are migrated at
// open, one step per version.
inline constexpr int stateSchemaVersion = 2;

// One kept line of a job's log: its number among the job's distinct lines (from 0), its text and
// how many times in a row it was appended.
struct storedLine {
  int64_t n = 0;
  std::string text;
  int64_t count = 1;
};

struct storedJob {
  int64_t key = 0;  // unique per job and never reused; larger is newer
  std::string id;
  std::string artist;
  std::string album;
  std::vector<storedLine> lines;  // the kept lines, by number
  // Read back from the lines (not written): distinct lines appended so far, and those left out
  // between the first and the last kept ones.
  int64_t lineCount = 0;
  int64_t omitted = 0;
  bool done = false;
  bool success = false;
  std::string error;
  int64_t startedMs = 0;  // milliseconds since the epoch
  int64_t endedMs = 0;    // 0 while running
};

struct storedFile {
  std::string filename;
  int64_t size = 0;
};

struct storedPending {
  std::string mbid;
  int64_t job = 0;  // the key of the job it belongs to
  std::string artist;
  std::string album;
  std::string username;
  std::string dir;
  std::vector<storedFile> files;
};

class stateStore {
 public:
  // Opens (creating the folder and the file when missing) and migrates STATE_DIR's database.
  // Errors name the file: a folder that cannot be written, a file that is not a database, a
  // read-only one, a schema newer than this build's, a store another process has open.
  static Result<std::unique_ptr<stateStore>> open(const std::string& dir);
  ~stateStore();
  stateStore(const stateStore&) = delete;
  stateStore& operator=(const stateStore&) = delete;

  const std::string& path() const { return path_; }
  // The largest job key stored, 0 when none.
  int64_t lastJobKey();

  // --- writes: each one transaction; a failure is logged and returned ---
  // Stores a new job with its lines, forgetting every other job under the same id.
  Error insertJob(const storedJob& job);
  // Adds `line` and drops the kept line number `drop` (unless negative).
  Error appendLine(int64_t job, const storedLine& line, int64_t drop);
  // Sets how many times in a row line `n` was appended.
  Error setLineCount(int64_t job, int64_t n, int64_t count);
  // Ends the job with its outcome; the downloads pending for it are forgotten.
  Error finishJob(int64_t job, bool success, const std::string& error, int64_t endedMs);
  // Stores the download pending under its MBID, replacing any stored there.
  Error putPending(const storedPending& pending);
  // Forgets every finished job, with its lines.
  Error forgetFinishedJobs();
  // The last import report, as its owner writes it.
  Error putSession(const std::string& text);

  // --- reads ---
  // The running jobs and the `finished` most recently finished ones, oldest first.
  Result<std::vector<storedJob>> loadJobs(int finished);
  // The job under `id`, with its lines.
  Result<std::optional<storedJob>> findJob(const std::string& id);
  // The downloads pending for a job that is still running.
  Result<std::vector<storedPending>> loadPending();
  // The last import report, or empty text when none is stored.
  Result<std::string> loadSession();
  // How many jobs are stored.
  Result<int64_t> countJobs();

 private:
  stateStore(sqlite3* db, std::string path);
  Error fail(const Error& err);  // logs one line, returns err
  Error migrate();
  Error loadLines(std::vector<storedJob>& jobs);

  // A statement prepared once and kept for the store's life (under mu_).
  sqlite3_stmt* kept(const char* sql);

  std::mutex mu_;
  std::unordered_map<const char*, sqlite3_stmt*> kept_;  // by the SQL text's address
  sqlite3* db_;
  std::string path_;
  int lockFd_ = -1;  // holds the folder's lock (tarnwick.db.lock) for the store's life
};

// The process's store, or null when STATE_DIR is unset. Opened once at start-up.
stateStore* processState();
// Opens the store under `dir` and makes it the process's; empty `dir` keeps the process without
// one. Tests may call it again (the previous store is closed).
Error openProcessState(const std::string& dir);
void closeProcessState();

// Milliseconds since the epoch, now.
int64_t nowMs();

}  // namespace tw
