/*
 * Keeps jobs, their output lines, pending downloads and the last session report in one SQLite
 * database, owned by one process at a time. Opening goes in a fixed order: folder, lock file,
 * connection, journal mode, connection settings, migration and a first read. After that, each
 * public method that touches the database holds the mutex throughout, because the connection is
 * opened without SQLite's own locking. Writes run as one transaction and log their failure; reads
 * hand an error back without logging it. Deletes name only the parent row and rely on foreign keys
 * to take the dependent rows along.
 */
#include <fmt/format.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/console.h"
#include "base/fs.h"
#include "state/schema.h"
#include "state/state.h"

namespace tw {
namespace {

// One prepared statement, finalised with its scope. Binding counts from 1, columns from 0.
class statement {
 public:
  // A failed prepare is remembered in rc_. The binds and steps that follow then do nothing, and
  // error() reports it at the end, so callers check once per chain.
  statement(sqlite3* db, const char* sql) : db_(db), owned_(true) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  // One of the store's kept statements: reset, not finalised, at the end.
  statement(sqlite3* db, sqlite3_stmt* kept) : db_(db), st_(kept), owned_(false) {
    // A null here means that preparing the kept statement failed; the connection still holds the
    // message for error().
    if (!kept) rc_ = SQLITE_ERROR;
  }
  ~statement() {
    if (owned_) {
      sqlite3_finalize(st_);
    } else if (st_) {
      // A statement that is not reset stays active and can hold its read open. Resetting does not
      // drop bound values, so those are cleared separately to free the copied texts.
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  // A copy would finalise or reset the same handle twice.
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  // The first failure sticks: later binds are skipped, so rc_ keeps the original cause.
  statement& bind(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  statement& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may go before the statement
    // runs. The explicit length keeps embedded zero bytes.
    if (ok()) rc_ = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // The next row: true while there is one; check error() after the last.
  bool step() {
    if (!ok()) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    // The normal end leaves rc_ alone, which is how error() tells "no more rows" from a failure.
    if (rc != SQLITE_DONE) rc_ = rc;
    return false;
  }
  // Runs a statement that returns no rows.
  Error run() {
    step();
    return error();
  }
  // The text is the connection's latest message, not one stored here, so read it before making
  // another call on the same connection.
  Error error() const {
    if (ok()) return {};
    return Error::make(sqlite3_errmsg(db_));
  }
  // Columns may be read only after step() has returned true, and before the next step.
  int64_t i64(int col) { return sqlite3_column_int64(st_, col); }
  std::string text(int col) {
    // The text is fetched before its length, because fetching may convert the value and the length
    // must be that of the converted form. NULL becomes an empty string.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, sqlite3_column_bytes(st_, col)) : std::string();
  }

 private:
  // Both parts are needed: SQLite prepares an empty text to a null statement and still reports
  // SQLITE_OK.
  bool ok() const { return rc_ == SQLITE_OK && st_ != nullptr; }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  bool owned_;
  int rc_ = SQLITE_OK;
};

// Takes several statements separated by semicolons and stops at the first that fails. On failure
// SQLite allocates the message, which has to be freed here.
Error exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  Error err = Error::make(msg ? msg : sqlite3_errmsg(db));
  sqlite3_free(msg);
  return err;
}

// Runs `body` as one transaction: committed when it succeeds, rolled back otherwise.
template <class F>
Error transaction(sqlite3* db, F&& body) {
  // IMMEDIATE takes the write lock at the start, where the busy timeout applies. A plain BEGIN
  // would take it at the first write, halfway through the body.
  if (auto err = exec(db, "BEGIN IMMEDIATE"); err) return err;
  Error err = body();
  if (!err) err = exec(db, "COMMIT");
  // Also needed after a failed COMMIT, which can leave the transaction open and make the next
  // BEGIN fail. The result is ignored because SQLite has already rolled back by itself after some
  // errors, such as a full disk; `err` keeps the first cause.
  if (err) (void)exec(db, "ROLLBACK");
  return err;
}

// The same with the store's kept statements for BEGIN and COMMIT.
template <class G, class F>
Error keptTransaction(sqlite3* db, G&& kept, F&& body) {
  // The temporary is destroyed, and so reset, before the body starts.
  if (auto err = statement(db, kept("BEGIN IMMEDIATE")).run(); err) return err;
  Error err = body();
  // Statements made inside the body have been reset by now, as they end with its scope.
  if (!err) err = statement(db, kept("COMMIT")).run();
  if (err) (void)exec(db, "ROLLBACK");
  return err;
}

// The number lives in the database header and is 0 in a new file, which migrate() takes as "no
// tables yet".
Result<int> userVersion(sqlite3* db) {
  statement st(db, "PRAGMA user_version");
  if (!st.step()) return st.error() ? st.error() : Error::make("no schema version");
  return static_cast<int>(st.i64(0));
}

// Reads by position, so the order must match JOB_COLUMNS. The lines and the figures derived from
// them are left for loadLines().
storedJob jobFromRow(statement& st) {
  storedJob j;
  j.key = st.i64(0);
  j.id = st.text(1);
  j.artist = st.text(2);
  j.album = st.text(3);
  j.done = st.i64(4) != 0;
  j.success = st.i64(5) != 0;
  j.error = st.text(6);
  j.startedMs = st.i64(7);
  j.endedMs = st.i64(8);
  return j;
}

// A macro, so that it joins with the string literals around it. Adding a column also means
// changing jobFromRow() and the placeholders and binds in insertJob().
#define JOB_COLUMNS "key, id, artist, album, done, success, error, started_ms, ended_ms"

// The holder is allocated once and never deleted, so no destructor closes the store during static
// destruction; closeProcessState() does that explicitly.
std::unique_ptr<stateStore>& processStore() {
  static auto* store = new std::unique_ptr<stateStore>();
  return *store;
}

}  // namespace

int64_t nowMs() {
  using namespace std::chrono;
  // Wall-clock time, so values remain comparable after a restart, but they can go backwards when
  // the clock is set.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

stateStore::stateStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

// The order matters: statements first, as the connection cannot fully close while they exist, and
// the lock last, so that the next owner gets in only after the database is closed.
stateStore::~stateStore() {
  for (auto& [sql, st] : kept_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

// Prepares each text on first use and returns the same statement afterwards. The caller holds mu_
// and wraps the result in a `statement`, which resets it for the next use. After a failed prepare
// the entry stays null and the next call tries again.
sqlite3_stmt* stateStore::kept(const char* sql) {
  auto& st = kept_[sql];
  if (!st) sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  return st;
}

Result<std::unique_ptr<stateStore>> stateStore::open(const std::string& dir) {
  std::string path = joinPath(dir, "tarnwick.db");
  // Unlike the member of the same name, this adds the database path to the message and logs
  // nothing.
  auto fail = [&](const std::string& why) {
    return Error::make(fmt::format("state database {}: {}", path, why));
  };
  std::error_code ec;
  // A folder that already exists is no error; the error_code form reports failures without
  // throwing.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create the folder {}: {}", dir, ec.message()));
  // One process at a time: a second service on the same folder would take the first one's
  // running jobs for interrupted ones.
  int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) return fail(std::string("open the lock file: ") + std::strerror(errno));
  // Refuses at once instead of waiting. The kernel drops the lock when the descriptor closes, even
  // if the process is killed, so a lock file left behind does not block the next start.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return fail("in use by another process");
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                  SQLITE_OPEN_NOMUTEX, nullptr);
  // Built before rc is checked, because SQLite usually returns a handle even when opening fails.
  // From here on, each early return closes both the connection and the lock through the
  // destructor.
  std::unique_ptr<stateStore> store(new stateStore(db, path));
  store->lockFd_ = lockFd;
  if (rc != SQLITE_OK) return fail(db ? sqlite3_errmsg(db) : "cannot allocate");
  // The lock file holds off other stores, but not other SQLite programs such as the shell; for
  // those, a locked database is retried for up to five seconds.
  sqlite3_busy_timeout(db, 5000);
  // SQLite may fall back to read-only access and still report success. Checking here makes the
  // open fail instead of the first write.
  if (sqlite3_db_readonly(db, "main") == 1) return fail("the file is read-only");
  // WAL: a reader never waits for the writer, and a killed process loses no committed change.
  // NORMAL synchronisation is safe with WAL against a crash of the process; a power failure may
  // lose the last changes, never the database.
  {
    statement st(db, "PRAGMA journal_mode = WAL");
    if (!st.step()) return fail(st.error() ? st.error().text() : "cannot set the journal mode");
    if (st.text(0) != "wal") return fail("cannot use write-ahead logging");
  }
  // Both settings belong to the connection and must be made at each open. Foreign keys cannot be
  // switched inside a transaction, so this comes before migrate().
  if (auto err = exec(db, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON"); err)
    return fail(err.text());
  if (auto err = store->migrate(); err) return fail(err.text());
  // A file damaged where the tables start shows here already; damage further in is met by the
  // first read of it (an error then, never a wrong answer).
  {
    statement st(db, "SELECT count(*) FROM jobs");
    if (!st.step()) return fail(st.error() ? st.error().text() : "cannot read the jobs");
  }
  return store;
}

// Brings the tables to stateSchemaVersion in one transaction, so a failure leaves the old version
// intact. It runs without the mutex, as nobody else has the store yet.
Error stateStore::migrate() {
  auto version = userVersion(db_);
  if (!version) return version.error();
  if (*version > stateSchemaVersion)
    return Error::make(fmt::format("schema version {} is newer than this build's ({})", *version,
                                   stateSchemaVersion));
  // The usual start: returns without taking the write lock.
  if (*version == stateSchemaVersion) return {};
  return transaction(db_, [&]() -> Error {
    int v = *version;
    if (v == 0) {
      if (auto err = exec(db_, currentSchema); err) return err;
      // A new file gets the current tables directly, so the steps from older versions no longer
      // match.
      v = stateSchemaVersion;
    }
    for (const migrationStep& step : migrationSteps()) {
      // Each step raises v by one, and the list is walked once, so steps must be in ascending
      // order. With v = 1, the step from 1 runs and leaves v = 2.
      if (step.from != v) continue;
      if (auto err = exec(db_, step.sql); err)
        return wrap(err, fmt::format("migrate from version {}", v));
      v++;
    }
    if (v != stateSchemaVersion)
      return Error::make(fmt::format("no migration from schema version {}", v));
    return exec(db_, fmt::format("PRAGMA user_version = {}", stateSchemaVersion).c_str());
  });
}

// Returns the error it was given, so that a write can log and return in one expression.
Error stateStore::fail(const Error& err) {
  logFormat("[state] writing {} failed: {}", path_, err.text());
  return err;
}

int64_t stateStore::lastJobKey() {
  std::lock_guard lock(mu_);
  // max() over an empty table is NULL, which coalesce turns into 0.
  statement st(db_, "SELECT coalesce(max(key), 0) FROM jobs");
  return st.step() ? st.i64(0) : 0;
}

Error stateStore::insertJob(const storedJob& job) {
  std::lock_guard lock(mu_);
  Error err = transaction(db_, [&]() -> Error {
    // Removes an earlier job with the same id even if its key differs; its lines and pending
    // download go with it. Being in the transaction, the old job survives if the insert fails.
    if (auto e = statement(db_, "DELETE FROM jobs WHERE id = ?").bind(1, job.id).run(); e)
      return e;
    statement ins(db_, "INSERT INTO jobs (" JOB_COLUMNS ") VALUES (?,?,?,?,?,?,?,?,?)");
    ins.bind(1, job.key).bind(2, job.id).bind(3, job.artist).bind(4, job.album);
    ins.bind(5, int64_t{job.done}).bind(6, int64_t{job.success}).bind(7, job.error);
    ins.bind(8, job.startedMs).bind(9, job.endedMs);
    if (auto e = ins.run(); e) return e;
    // The job's row has to exist before its lines, which refer to it. The line count and the
    // number omitted are not stored, as loadLines() works them out.
    for (const storedLine& line : job.lines) {
      statement l(db_, "INSERT INTO job_lines (job, n, text, count) VALUES (?,?,?,?)");
      if (auto e = l.bind(1, job.key).bind(2, line.n).bind(3, line.text).bind(4, line.count).run();
          e)
        return e;
    }
    return {};
  });
  return err ? fail(err) : err;
}

Error stateStore::forgetFinishedJobs() {
  std::lock_guard lock(mu_);
  Error err = transaction(db_, [&]() -> Error {
    // Running jobs stay, whatever their age.
    return statement(db_, "DELETE FROM jobs WHERE done = 1").run();
  });
  return err ? fail(err) : err;
}

Error stateStore::appendLine(int64_t job, const storedLine& line, int64_t drop) {
  std::lock_guard lock(mu_);
  auto k = [this](const char* sql) { return kept(sql); };
  Error err = keptTransaction(db_, k, [&]() -> Error {
    statement l(db_, kept("INSERT INTO job_lines (job, n, text, count) VALUES (?,?,?,?)"));
    if (auto e = l.bind(1, job).bind(2, line.n).bind(3, line.text).bind(4, line.count).run(); e)
      return e;
    if (drop < 0) return {};
    statement d(db_, kept("DELETE FROM job_lines WHERE job = ? AND n = ?"));
    return d.bind(1, job).bind(2, drop).run();
  });
  return err ? fail(err) : err;
}

Error stateStore::setLineCount(int64_t job, int64_t n, int64_t count) {
  std::lock_guard lock(mu_);
  auto k = [this](const char* sql) { return kept(sql); };
  Error err = keptTransaction(db_, k, [&]() -> Error {
    // Sets the repetition count of one line and adds no row. A line that is no longer stored
    // matches nothing, which is not an error.
    statement u(db_, kept("UPDATE job_lines SET count = ? WHERE job = ? AND n = ?"));
    return u.bind(1, count).bind(2, job).bind(3, n).run();
  });
  return err ? fail(err) : err;
}

Error stateStore::finishJob(int64_t job, bool success, const std::string& error, int64_t endedMs) {
  std::lock_guard lock(mu_);
  Error err = transaction(db_, [&]() -> Error {
    statement u(db_, "UPDATE jobs SET done = 1, success = ?, error = ?, ended_ms = ? WHERE key = ?");
    if (auto e = u.bind(1, int64_t{success}).bind(2, error).bind(3, endedMs).bind(4, job).run(); e)
      return e;
    // In the same transaction as the update, so an interruption cannot leave a finished job with a
    // download still pending.
    return statement(db_, "DELETE FROM pending WHERE job = ?").bind(1, job).run();
  });
  return err ? fail(err) : err;
}

Error stateStore::putPending(const storedPending& p) {
  std::lock_guard lock(mu_);
  Error err = transaction(db_, [&]() -> Error {
    // The old entry's files must go with it, or the new ones would collide with them on the same
    // mbid and number.
    if (auto e = statement(db_, "DELETE FROM pending WHERE mbid = ?").bind(1, p.mbid).run(); e)
      return e;
    statement ins(db_,
                  "INSERT INTO pending (mbid, job, artist, album, username, dir) "
                  "VALUES (?,?,?,?,?,?)");
    ins.bind(1, p.mbid).bind(2, p.job).bind(3, p.artist).bind(4, p.album).bind(5, p.username);
    if (auto e = ins.bind(6, p.dir).run(); e) return e;
    for (size_t i = 0; i < p.files.size(); i++) {
      statement f(db_, "INSERT INTO pending_files (mbid, n, filename, size) VALUES (?,?,?,?)");
      // The position in the list is stored as n, which lets loadPending() restore the order.
      f.bind(1, p.mbid).bind(2, static_cast<int64_t>(i)).bind(3, p.files[i].filename);
      if (auto e = f.bind(4, p.files[i].size).run(); e) return e;
    }
    return {};
  });
  return err ? fail(err) : err;
}

Error stateStore::putSession(const std::string& text) {
  std::lock_guard lock(mu_);
  Error err = transaction(db_, [&]() -> Error {
    // The key is always 1, so each report replaces the one before.
    statement st(db_, "INSERT OR REPLACE INTO last_session (one, report) VALUES (1, ?)");
    return st.bind(1, text).run();
  });
  return err ? fail(err) : err;
}

// Fills in the lines of jobs just read; the caller holds mu_, and each job must arrive with an
// empty list, as rows are appended.
Error stateStore::loadLines(std::vector<storedJob>& jobs) {
  for (storedJob& job : jobs) {
    statement q(db_, "SELECT n, text, count FROM job_lines WHERE job = ? ORDER BY n");
    q.bind(1, job.key);
    while (q.step()) job.lines.push_back(storedLine{q.i64(0), q.text(1), q.i64(2)});
    if (auto err = q.error(); err) return err;
    job.lineCount = job.lines.empty() ? 0 : job.lines.back().n + 1;
    job.omitted = job.lineCount - static_cast<int64_t>(job.lines.size());
  }
  return {};
}

Result<std::vector<storedJob>> stateStore::loadJobs(int finished) {
  std::lock_guard lock(mu_);
  std::vector<storedJob> jobs;
  // The inner SELECT confines the limit to finished jobs, latest first and the higher key first on
  // a tie, while every running job is returned. The outer ORDER BY then sorts both groups by key.
  statement st(db_,
               "SELECT " JOB_COLUMNS " FROM jobs WHERE done = 0 UNION ALL "
               "SELECT * FROM (SELECT " JOB_COLUMNS " FROM jobs WHERE done = 1 "
               "ORDER BY ended_ms DESC, key DESC LIMIT ?) ORDER BY key");
  st.bind(1, finished);
  while (st.step()) jobs.push_back(jobFromRow(st));
  // The loop ends on a failure as well as after the last row, so this check keeps a partial list
  // from passing as complete.
  if (auto err = st.error(); err) return err;
  if (auto err = loadLines(jobs); err) return err;
  return jobs;
}

Result<std::optional<storedJob>> stateStore::findJob(const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<storedJob> jobs;
  // Searches all stored jobs, including finished ones that loadJobs() would leave out.
  statement st(db_, "SELECT " JOB_COLUMNS " FROM jobs WHERE id = ? ORDER BY key DESC LIMIT 1");
  st.bind(1, id);
  while (st.step()) jobs.push_back(jobFromRow(st));
  if (auto err = st.error(); err) return err;
  if (jobs.empty()) return std::optional<storedJob>();
  if (auto err = loadLines(jobs); err) return err;
  return std::optional<storedJob>(std::move(jobs.front()));
}

Result<std::vector<storedPending>> stateStore::loadPending() {
  std::lock_guard lock(mu_);
  std::vector<storedPending> out;
  // The join passes over entries whose job has finished, so just the downloads of running jobs
  // come back.
  statement st(db_,
               "SELECT p.mbid, p.job, p.artist, p.album, p.username, p.dir FROM pending p "
               "JOIN jobs j ON j.key = p.job WHERE j.done = 0 ORDER BY p.mbid");
  while (st.step())
    out.push_back(storedPending{st.text(0), st.i64(1), st.text(2), st.text(3), st.text(4),
                                st.text(5), {}});
  if (auto err = st.error(); err) return err;
  for (storedPending& p : out) {
    // A second query per entry, so that an entry without files is still returned, with an empty
    // list.
    statement f(db_, "SELECT filename, size FROM pending_files WHERE mbid = ? ORDER BY n");
    f.bind(1, p.mbid);
    while (f.step()) p.files.push_back(storedFile{f.text(0), f.i64(1)});
    if (auto err = f.error(); err) return err;
  }
  return out;
}

Result<std::string> stateStore::loadSession() {
  std::lock_guard lock(mu_);
  statement st(db_, "SELECT report FROM last_session WHERE one = 1");
  if (st.step()) return st.text(0);
  if (auto err = st.error(); err) return err;
  // Reached when no report has been stored yet, which counts as success.
  return std::string();
}

Result<int64_t> stateStore::countJobs() {
  std::lock_guard lock(mu_);
  statement st(db_, "SELECT count(*) FROM jobs");
  if (st.step()) return st.i64(0);
  // The count yields one row even for an empty table, so getting none means that the read failed.
  return st.error();
}

// The pointer is borrowed: it is null while no store is open, and dangles after openProcessState()
// or closeProcessState().
stateStore* processState() { return processStore().get(); }

Error openProcessState(const std::string& dir) {
  // The old store goes first, because its lock would otherwise refuse a reopening of the same
  // folder. If the new one cannot be opened, or `dir` is empty, the process is left without a
  // store.
  processStore().reset();
  if (dir.empty()) return {};
  auto store = stateStore::open(dir);
  if (!store) return store.error();
  processStore() = std::move(*store);
  return {};
}

void closeProcessState() { processStore().reset(); }

}  // namespace tw
