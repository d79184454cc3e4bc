/*
 * Checks the store against real SQLite files in temporary folders, mostly by writing through one
 * store, closing it and reading through a second one. What ends up on disk is also inspected with
 * a separate SQLite connection, so that the store is not its own only witness. Closing matters in
 * these tests: a store holds a lock on its folder until it is destroyed, hence the inner scopes
 * and the explicit reset. The tests that need a read-only or a full disk mount one in a private
 * namespace, and are skipped where the system refuses that.
 */
#include "state/state.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include "testing/capture_log.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace tw::testing;

// Runs `sql` on the file directly, as the sqlite3 shell would.
std::string query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string out;
  // The callback runs once per row: columns are joined with "|", a NULL prints as nothing, and a
  // newline ends the row, so two one-column results give "wal\n2\n".
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int n, char** vals, char**) {
        auto* s = static_cast<std::string*>(o);
        for (int i = 0; i < n; i++) *s += std::string(i ? "|" : "") + (vals[i] ? vals[i] : "");
        *s += "\n";
        // Any other value would make sqlite3_exec stop after this row.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

// A job still running, started at 5, whose one line has number 0. Lines that a test appends to it
// therefore start at 1.
storedJob jobOf(int64_t key, const std::string& id) {
  return storedJob{key, id, "Artist", "Album", {{0, "first", 1}}, 1, 0, false, false, "", 5, 0};
}

// This test process gets a mount namespace of its own, so that it can mount without touching the
// host; false where that is not allowed.
bool ownMounts() {
  // The new namespace starts as a copy whose mounts may still be shared with the host's. Marking
  // the whole tree private is what keeps later mounts from travelling back.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(StateStore, ANewDatabaseIsCreatedInWalModeAtTheCurrentVersion) {
  TempDir tmp;
  // Neither folder exists yet; open() has to create both levels.
  auto store = stateStore::open(tmp / "a/b");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->path(), tmp / "a/b/tarnwick.db");
  // The journal mode and the schema version are kept in the file itself, so a second connection
  // sees them too.
  EXPECT_EQ(query((*store)->path(), "PRAGMA journal_mode; PRAGMA user_version"), "wal\n2\n");
}

TEST(StateStore, JobsLinesPendingAndTheReportGoThroughAndBack) {
  TempDir tmp;
  {
    auto store = stateStore::open(tmp.path());
    ASSERT_TRUE(store);
    stateStore& db = **store;
    ASSERT_FALSE(db.insertJob(jobOf(1, "a")));
    // A negative last argument means that no older line is dropped in exchange.
    ASSERT_FALSE(db.appendLine(1, {1, "second", 1}, -1));
    ASSERT_FALSE(db.setLineCount(1, 1, 4));
    ASSERT_FALSE(db.insertJob(jobOf(2, "b")));
    ASSERT_FALSE(db.putPending({"b", 2, "Artist", "Album", "peer", "M/A", {{"M\\A\\1.flac", 10},
                                                                          {"M\\A\\2.flac", 20}}}));
    ASSERT_FALSE(db.putPending({"a", 1, "Artist", "Album", "peer", "M/B", {}}));
    ASSERT_FALSE(db.finishJob(1, false, "boom", 9));  // its download is forgotten with it
    ASSERT_FALSE(db.putSession("{\"albums\":[]}"));
    // A new job under a used id replaces the old one, lines and all.
    ASSERT_FALSE(db.insertJob(jobOf(3, "c")));
    ASSERT_FALSE(db.insertJob(jobOf(4, "c")));
  }
  // The first store went with its scope and gave up the folder's lock, so everything below comes
  // from disk.
  auto store = stateStore::open(tmp.path());
  ASSERT_TRUE(store);
  stateStore& db = **store;
  EXPECT_EQ(db.lastJobKey(), 4);
  auto jobs = db.loadJobs(10);
  ASSERT_TRUE(jobs);
  // Keys 1, 2 and 4: job 3 went when job 4 took over its id.
  ASSERT_EQ(jobs->size(), 3u);
  const storedJob& a = (*jobs)[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.error, "boom");
  EXPECT_EQ(a.endedMs, 9);
  // The highest line number plus one, 1 + 1; the four repetitions of "second" do not count.
  EXPECT_EQ(a.lineCount, 2);
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[1].text, "second");
  EXPECT_EQ(a.lines[1].count, 4);
  EXPECT_EQ((*jobs)[2].key, 4);
  auto pending = db.loadPending();
  ASSERT_TRUE(pending);
  // Only the download of "b" is left, since finishing job 1 removed that of "a".
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].mbid, "b");
  ASSERT_EQ((*pending)[0].files.size(), 2u);
  EXPECT_EQ((*pending)[0].files[1].filename, "M\\A\\2.flac");
  EXPECT_EQ((*pending)[0].files[1].size, 20);
  EXPECT_EQ(*db.loadSession(), "{\"albums\":[]}");
  auto c = db.findJob("c");
  // Two levels: the query succeeded, and it found a job.
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->key, 4);
  EXPECT_EQ(*db.countJobs(), 3);
  // An unknown id is a successful result holding nothing, not an error.
  EXPECT_FALSE(*db.findJob("nothing"));
}

TEST(StateStore, TheRunningJobsAndTheMostRecentlyFinishedAreLoaded) {
  TempDir tmp;
  auto store = stateStore::open(tmp.path());
  ASSERT_TRUE(store);
  stateStore& db = **store;
  for (int k = 1; k <= 6; k++) ASSERT_FALSE(db.insertJob(jobOf(k, "j" + std::to_string(k))));
  // Finished in the order 3, 1, 5, 2; 4 and 6 run.
  int64_t ended = 100;
  // Job 3 ends at 100, 1 at 101, 5 at 102 and 2 at 103. With a limit of 2, jobs 5 and 2 are kept
  // beside the running 4 and 6, and the result is sorted by key.
  for (int k : {3, 1, 5, 2}) ASSERT_FALSE(db.finishJob(k, true, "", ended++));
  auto jobs = db.loadJobs(2);
  ASSERT_TRUE(jobs);
  std::vector<int64_t> keys;
  for (const auto& j : *jobs) keys.push_back(j.key);
  EXPECT_EQ(keys, (std::vector<int64_t>{2, 4, 5, 6}));
}

// Version 1, as it was written: no repetition counts, no cap, no import report.
const char* const schemaVersion1 = R"sql(
CREATE TABLE jobs (key INTEGER PRIMARY KEY, id TEXT NOT NULL, artist TEXT NOT NULL,
  album TEXT NOT NULL, done INTEGER NOT NULL DEFAULT 0, success INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '', started_ms INTEGER NOT NULL DEFAULT 0,
  ended_ms INTEGER NOT NULL DEFAULT 0);
CREATE INDEX jobs_by_id ON jobs (id);
CREATE TABLE job_lines (job INTEGER NOT NULL REFERENCES jobs (key) ON DELETE CASCADE,
  n INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY (job, n)) WITHOUT ROWID;
CREATE TABLE pending (mbid TEXT PRIMARY KEY,
  job INTEGER NOT NULL REFERENCES jobs (key) ON DELETE CASCADE, artist TEXT NOT NULL,
  album TEXT NOT NULL, username TEXT NOT NULL, dir TEXT NOT NULL);
CREATE TABLE pending_files (mbid TEXT NOT NULL REFERENCES pending (mbid) ON DELETE CASCADE,
  n INTEGER NOT NULL, filename TEXT NOT NULL, size INTEGER NOT NULL,
  PRIMARY KEY (mbid, n)) WITHOUT ROWID;
INSERT INTO jobs VALUES (1, 'old', 'A', 'B', 1, 1, '', 10, 20), (2, 'run', 'A', 'C', 0, 0, '', 30, 0);
WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 1199)
  INSERT INTO job_lines SELECT 1, n, 'line ' || n FROM k;
INSERT INTO job_lines VALUES (2, 0, 'queued');
INSERT INTO pending VALUES ('run', 2, 'A', 'C', 'peer', 'M/C');
INSERT INTO pending_files VALUES ('run', 0, 'M\C\1.flac', 7);
PRAGMA user_version = 1;
)sql";

TEST(StateStore, AVersion1DatabaseIsMigratedWithItsJobsAndPendingDownloads) {
  TempDir tmp;
  // Has to be the file name that open() uses, or a new database would be made beside this one.
  const std::string path = tmp / "tarnwick.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, schemaVersion1, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  auto store = stateStore::open(tmp.path());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(query(path, "PRAGMA user_version"), "2\n");
  auto jobs = (*store)->loadJobs(10);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  const storedJob& old = (*jobs)[0];
  // 1,200 lines: the first 100 and the last 900 stay, 200 are counted as left out.
  EXPECT_EQ(old.lineCount, 1200);
  // Lines are numbered 0 to 1199, so 1200 less the 1,000 rows kept gives 200.
  EXPECT_EQ(old.omitted, 200);
  ASSERT_EQ(old.lines.size(), 1000u);
  EXPECT_EQ(old.lines[99].text, "line 99");
  // The last 900 of 1,200 lines begin at number 300, which follows directly on number 99 in the
  // loaded list.
  EXPECT_EQ(old.lines[100].text, "line 300");
  EXPECT_EQ(old.lines[100].count, 1);
  EXPECT_EQ((*jobs)[1].lines.at(0).text, "queued");
  auto pending = (*store)->loadPending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].files.at(0).size, 7);
  // No report was ever stored, which reads as an empty text and not as an error.
  EXPECT_EQ(*(*store)->loadSession(), "");
  EXPECT_FALSE((*store)->putSession("{}"));  // the table the migration added
}

TEST(StateStore, FilesThatCannotServeAreRefusedWithTheirPath) {
  TempDir tmp;
  // One way to spoil a folder: `name` serves as the folder's name and as the label of a failure,
  // `make` prepares it, and `why` is a part of the message that open() must give.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    const char* why;
  };
  const std::vector<Case> cases{
      {"not a database",
       [](const std::string& dir) { writeFile(dir + "/tarnwick.db", std::string(8192, 'x')); },
       "file is not a database"},
      {"newer schema",
       [](const std::string& dir) {
         // SQLite creates a missing file but not a missing folder.
         makeDirs(dir);
         query(dir + "/tarnwick.db", "PRAGMA user_version = 9");
       },
       "schema version 9 is newer than this build's (2)"},
      {"folder is a file", [](const std::string& dir) { writeFile(dir, "x"); }, "create the folder"},
  };
  for (const Case& c : cases) {
    const std::string dir = tmp / c.name;
    c.make(dir);
    auto store = stateStore::open(dir);
    ASSERT_FALSE(store) << c.name;
    // The database path leads the message even when the folder itself could not be made.
    EXPECT_NE(store.error().text().find("state database " + dir + "/tarnwick.db: "),
              std::string::npos)
        << store.error().text();
    EXPECT_NE(store.error().text().find(c.why), std::string::npos) << store.error().text();
  }
}

TEST(StateStore, OneStoreAtATimeOnAFolder) {
  TempDir tmp;
  auto first = stateStore::open(tmp.path());
  ASSERT_TRUE(first);
  // The lock belongs to the open file description and not to the process, so a second open within
  // this process is refused just as one from elsewhere would be.
  auto second = stateStore::open(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "state database " + tmp / "tarnwick.db" + ": in use by another process");
  // Destroys the store inside the result, which closes the lock file and frees the folder.
  first->reset();
  EXPECT_TRUE(stateStore::open(tmp.path()));
}

TEST(StateStore, AReadOnlyFolderIsRefused) {
  if (!ownMounts()) GTEST_SKIP() << "no mount namespace here";
  TempDir tmp;
  const std::string dir = tmp / "state";
  {
    auto store = stateStore::open(dir);  // an existing database
    ASSERT_TRUE(store);
    ASSERT_FALSE((*store)->insertJob(jobOf(1, "a")));
  }
  const std::string empty = tmp / "empty";
  makeDirs(empty);
  // Once with a database already there and once with nothing in the folder, since opening and
  // creating could fail in different ways.
  for (const std::string& d : {dir, empty}) {
    // Binding the folder onto itself makes it a mount of its own. A bind ignores the read-only
    // flag when it is first made, so a remount has to set it.
    ASSERT_EQ(::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    auto store = stateStore::open(d);
    ASSERT_FALSE(store) << d;
    EXPECT_NE(store.error().text().find("state database " + d + "/tarnwick.db: "),
              std::string::npos)
        << store.error().text();
    ::umount(d.c_str());
  }
}

TEST(StateStore, AWriteThatFailsIsLoggedOnceAndLeavesTheJobAsItWas) {
  if (!ownMounts()) GTEST_SKIP() << "no mount namespace here";
  TempDir tmp;
  const std::string dir = tmp / "small";
  makeDirs(dir);
  // A file system small enough to fill up within a few dozen lines.
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k"), 0);
  {
    auto store = stateStore::open(dir);
    ASSERT_TRUE(store) << store.error().text();
    stateStore& db = **store;
    ASSERT_FALSE(db.insertJob(jobOf(1, "a")));
    // Starts after the successful insert, so that just the failing write is expected in it.
    CaptureLog log;
    // Lines until the disk is full: the failing one is logged, and every one before it is kept.
    int64_t n = 1;
    // Becomes true with the first failed append and ends the loop; the bound of 10,000 stops a run
    // in which the disk never fills.
    Error err;
    const std::string text(4000, 'y');
    while (!err && n < 10000) err = db.appendLine(1, {n++, text, 1}, -1);
    ASSERT_TRUE(err);
    auto jobs = db.loadJobs(1);
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->at(0).lines.size(), static_cast<size_t>(n - 1));
    EXPECT_EQ(jobs->at(0).lineCount, n - 1);
    // Comparing the whole list shows that there is one entry, carrying the same text that the
    // caller received.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[state] writing " + db.path() +
                                                    " failed: " + err.text()});
  }
  ::umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tw
