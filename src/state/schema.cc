// The database's tables, and the step from each older version of them to the next.
#include "state/schema.h"

namespace tw {

// Version 2: one row per job, its kept log lines (each with how many times in a row it came),
// the downloads pending with their files, and the last import report. A job's lines are numbered
// as they came; the kept ones are the first 100 and the last 900, so the highest number tells how
// many came and the gap how many were left out.
const char* const currentSchema = R"sql(
CREATE TABLE jobs (
  key INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  success INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  started_ms INTEGER NOT NULL DEFAULT 0,
  ended_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX jobs_by_id ON jobs (id);
CREATE INDEX jobs_by_end ON jobs (done, ended_ms, key);
CREATE TABLE job_lines (
  job INTEGER NOT NULL REFERENCES jobs (key) ON DELETE CASCADE,
  n INTEGER NOT NULL,
  text TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (job, n)
) WITHOUT ROWID;
CREATE TABLE pending (
  mbid TEXT PRIMARY KEY,
  job INTEGER NOT NULL REFERENCES jobs (key) ON DELETE CASCADE,
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  username TEXT NOT NULL,
  dir TEXT NOT NULL
);
CREATE INDEX pending_by_job ON pending (job);
CREATE TABLE pending_files (
  mbid TEXT NOT NULL REFERENCES pending (mbid) ON DELETE CASCADE,
  n INTEGER NOT NULL,
  filename TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY (mbid, n)
) WITHOUT ROWID;
CREATE TABLE last_session (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  report TEXT NOT NULL
);
)sql";

// Version 1 kept every log line once each, without repetition counts or a cap, and no import
// report. Lines beyond the cap (the first 100 and the last 900) are left out on the way.
const char* const migrationFrom1 = R"sql(
ALTER TABLE job_lines ADD COLUMN count INTEGER NOT NULL DEFAULT 1;
CREATE TEMP TABLE last_line AS SELECT job, max(n) AS n FROM job_lines GROUP BY job;
DELETE FROM job_lines WHERE n >= 100
  AND n < (SELECT n - 899 FROM last_line WHERE last_line.job = job_lines.job);
DROP TABLE last_line;
CREATE INDEX jobs_by_end ON jobs (done, ended_ms, key);
CREATE INDEX pending_by_job ON pending (job);
CREATE TABLE last_session (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  report TEXT NOT NULL
);
)sql";

const std::vector<migrationStep>& migrationSteps() {
  static const std::vector<migrationStep> steps{{1, migrationFrom1}};
  return steps;
}

}  // namespace tw
