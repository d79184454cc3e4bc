// What the kept state (STATE_DIR) costs, each figure against the same work in memory only in this
// run: a job's log line (also against the floor of one bare SQLite transaction) and a whole job (created, five lines, finished) written through; the
// service's start until it answers, and its resident memory, with 10,000 and 100,000 jobs stored
// (1,000 and 10,000 in the short run), against the service started without STATE_DIR.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "jobs/jobs.h"
#include "report.h"
#include "service.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_state: {}\n", what);
  std::exit(1);
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Microseconds per line of one job's log, `lines` distinct lines (past the log's cap).
double perLine(int lines) {
  auto job = tw::newFetchEntry("bench-line", "A", "B");
  auto start = Clock::now();
  for (int i = 0; i < lines; i++) job->appendLog(fmt::format("progress line {}", i));
  double us = since(start) * 1e6 / lines;
  job->finish({});
  return us;
}

// Microseconds per job: created, five lines, finished.
double perJob(int jobs, int round) {
  auto start = Clock::now();
  for (int i = 0; i < jobs; i++) {
    auto job = tw::newFetchEntry(fmt::format("bench-job-{}-{}", round, i), "Artist", "Album");
    for (int l = 0; l < 5; l++) job->appendLog(fmt::format("line {}", l));
    job->finish(i % 2 ? tw::Error() : tw::Error::make("create search: failed"));
  }
  return since(start) * 1e6 / jobs;
}

// Microseconds per transaction of one row inserted into a bare WAL database in `dir`: the floor
// that a line written through cannot go below on this disk.
double bareCommit(const std::string& dir, int rows) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/bare.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE t (a, b)",
               nullptr, nullptr, nullptr);
  auto start = Clock::now();
  for (int i = 0; i < rows; i++)
    sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1, 'progress line'); COMMIT",
                 nullptr, nullptr, nullptr);
  double us = since(start) * 1e6 / rows;
  sqlite3_close(db);
  return us;
}

// A database of `jobs` finished jobs with ten lines each, written in one go.
void fillDatabase(const std::string& dir, int jobs) {
  std::filesystem::remove_all(dir);
  {
    auto store = tw::stateStore::open(dir);
    if (!store) die(store.error().text());
  }
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/tarnwick.db").c_str(), &db);
  std::string sql = fmt::format(R"sql(
BEGIN;
WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < {0})
  INSERT INTO jobs (key, id, artist, album, done, success, error, started_ms, ended_ms)
  SELECT n, 'mbid-' || n, 'Artist ' || n, 'Album ' || n, 1, n % 2,
         CASE n % 2 WHEN 0 THEN 'create search: failed' ELSE '' END, n * 1000, n * 1000 + 500
  FROM k;
WITH RECURSIVE l(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM l WHERE n < 9)
  INSERT INTO job_lines (job, n, text) SELECT key, l.n, 'Progress line ' || l.n || ' of ' || id
  FROM jobs, l;
COMMIT;
)sql",
                                jobs);
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
    die(std::string("fill: ") + (err ? err : "?"));
  sqlite3_close(db);
}

bool answers() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct startSample {
  double seconds = 0;
  double rssMB = 0;
};

// Starts the service (with STATE_DIR = `stateDir`, or without), times it until it accepts a
// connection, reads its resident memory, and stops it.
startSample startOnce(const std::string& stateDir) {
  if (stateDir.empty())
    ::unsetenv("STATE_DIR");
  else
    ::setenv("STATE_DIR", stateDir.c_str(), 1);
  auto start = Clock::now();
  pid_t pid = bench::startService(TARNWICK_SERVICE);
  if (pid < 0) die("cannot start " TARNWICK_SERVICE);
  while (!answers()) {
    if (since(start) > 60) die("the service did not answer on port 8080");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  startSample s{since(start), 0};
  // Memory once the start is over (the monitor and the server settled).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.rssMB = bench::procKiB(pid, "status", "VmRSS") / 1024.0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return s;
}

}  // namespace

int main() {
  bool own = bench::ownNetwork();
  fmt::print("network: {}\n",
             own ? "a namespace of its own" : "the host's (port 8080 must be free)");
  char dirTemplate[] = "/tmp/bench-state-XXXXXX";
  if (!::mkdtemp(dirTemplate)) die("mkdtemp failed");
  const std::string dir = dirTemplate;
  std::filesystem::create_directories(dir + "/import");
  std::filesystem::create_directories(dir + "/library");
  ::setenv("IMPORT_DIR", (dir + "/import").c_str(), 1);
  ::setenv("LIBRARY_DIR", (dir + "/library").c_str(), 1);

  const int rounds = bench::rounds(5, 2);
  const int lines = bench::shortRun() ? 2000 : 20000;
  const int jobs = bench::shortRun() ? 200 : 2000;
  std::vector<double> lineKept, lineMemory, jobKept, jobMemory, floor;
  for (int r = 0; r < rounds; r++) {
    if (auto err = tw::openProcessState(dir + "/inprocess"); err) die(err.text());
    lineKept.push_back(perLine(lines));
    jobKept.push_back(perJob(jobs, r));
    tw::closeProcessState();
    tw::clearFetchRegistryForTest();
    lineMemory.push_back(perLine(lines));
    jobMemory.push_back(perJob(jobs, r));
    tw::clearFetchRegistryForTest();
    floor.push_back(bareCommit(dir + "/bare", lines));
  }
  bench::row("kept state: one job log line written through", "us", lineKept,
             "the same without STATE_DIR", lineMemory);
  bench::row("kept state: one job log line written through", "us", lineKept,
             "one bare SQLite insert transaction", floor);
  bench::row("kept state: one job (created, 5 lines, finished)", "us", jobKept,
             "the same without STATE_DIR", jobMemory);

  std::vector<startSample> bare;
  for (int r = 0; r < rounds; r++) bare.push_back(startOnce(""));
  std::vector<double> bareStart, bareRss;
  for (const auto& s : bare) bareStart.push_back(s.seconds * 1e3), bareRss.push_back(s.rssMB);

  for (int stored : {bench::shortRun() ? 1000 : 10000, bench::shortRun() ? 10000 : 100000}) {
    const std::string stateDir = dir + "/stored";
    fillDatabase(stateDir, stored);
    std::vector<double> start, rss;
    for (int r = 0; r < rounds; r++) {
      startSample s = startOnce(stateDir);
      start.push_back(s.seconds * 1e3);
      rss.push_back(s.rssMB);
    }
    bench::row(fmt::format("service start, {} jobs stored", stored), "ms", start,
               "the service without STATE_DIR", bareStart);
    bench::row(fmt::format("service RSS, {} jobs stored", stored), "MB", rss,
               "the service without STATE_DIR", bareRss);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
