/*
 * Checks single-threaded behaviour of fetch jobs: their JSON form, the warnings drawn from log
 * lines, snapshots, replacement in the registry, and the capped log. Most tests create a job
 * through the registry, append lines, finish it and compare a snapshot with exact text. No state
 * store is opened here, so entries stay registered from one test to the next, and each test uses
 * its own ids.
 */
#include "jobs/jobs.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// The JSON form without its times, which the test cannot know.
std::string timeless(const fetchSnapshot& job) {
  ojson j = toJson(job);
  j.erase("started");
  // A running job has no "ended" key; erasing it then changes nothing, so one helper serves both
  // states.
  j.erase("ended");
  return writeJson(j);
}

TEST(FetchEntry, JsonFormInItsKeyOrder) {
  auto job = newFetchEntry("json-1", "Art <x>", "");
  // Comparing the written text rather than the parsed value pins the key order, the null log of a
  // job without lines and the escaping of < and > as well.
  EXPECT_EQ(timeless(job->snapshot()),
            "{\"id\":\"json-1\",\"artist\":\"Art \\u003cx\\u003e\",\"album\":\"\",\"log\":null,"
            "\"done\":false,\"success\":false,\"warnings\":[]}");
  job->appendLog("Starting fetch for: Art ");
  job->logf()("second");
  job->finish(Error::make("create search: SLSKD_URL is not configured"));
  EXPECT_EQ(timeless(job->snapshot()),
            "{\"id\":\"json-1\",\"artist\":\"Art \\u003cx\\u003e\",\"album\":\"\","
            "\"log\":[\"Starting fetch for: Art \",\"second\"],\"done\":true,\"success\":false,"
            "\"error\":\"create search: SLSKD_URL is not configured\",\"warnings\":[]}");

  auto ok = newFetchEntry("json-2", "A", "B");
  ok->finish(Error());
  EXPECT_EQ(timeless(ok->snapshot()),
            "{\"id\":\"json-2\",\"artist\":\"A\",\"album\":\"B\",\"log\":null,\"done\":true,"
            "\"success\":true,\"warnings\":[]}");
}

TEST(FetchEntry, WarningsFollowFromTheLinesThatSayWhatWentAmiss) {
  struct {
    // The near misses matter as much as the matches: "Lyrics warning:" does not start with
    // "Warning: ", and a "Done — " line counts only if it ends in " failed". The first case loses
    // both its prefix and the text from "; importing" on.
    std::string line;
    std::string warning;  // empty: none
  } cases[] = {
      {"Warning: 2 of 4 files in Music\\Album did not download: 2 \"Completed, Errored\"; "
       "importing the files that arrived",
       "2 of 4 files in Music\\Album did not download: 2 \"Completed, Errored\""},
      {"[import] No cover art found; tracks left without one", "no cover art found"},
      {"[import] Tagged via file_tags: A — B",
       "metadata from the files' tags only: beets found no match"},
      {"[import] Tagged via beets: A — B", ""},
      {"[import] No lyrics found for any track", "no lyrics found for any track"},
      {"Done — 3/5 queued, 2 failed", "3/5 queued, 2 failed"},
      {"Done — all 5 downloads queued, monitoring for import", ""},
      {"[import] Cover art embedded", ""},
      {"[import] Lyrics warning: LRCLIB returned 503", ""},
  };
  for (const auto& c : cases) {
    auto w = warningOf(c.line);
    // An absent warning and an empty one compare alike here, which lets the table use "" for none.
    EXPECT_EQ(w.value_or(""), c.warning) << c.line;
  }

  auto job = newFetchEntry("warn-1", "A", "B");
  job->appendLog("[import] No cover art found; tracks left without one");
  job->appendLog("[import] No cover art found; tracks left without one");  // counted once
  job->appendLog("[import] Placed in A/B");
  job->appendLog("[import] No lyrics found for any track");
  // These lines give no warning but take the log past its 1000-line cap, so the warnings that
  // follow are gathered while the log is dropping lines.
  for (int i = 0; i < 1200; i++) job->appendLog("line " + std::to_string(i));
  for (size_t i = 0; i < maxJobWarnings; i++) job->appendLog("Warning: w" + std::to_string(i));
  job->finish(Error());
  fetchSnapshot s = job->snapshot();
  ASSERT_EQ(s.Warnings.size(), maxJobWarnings);
  EXPECT_EQ(s.Warnings[0], "no cover art found");
  EXPECT_EQ(s.Warnings[1], "no lyrics found for any track");
  // Two of the 20 places are already taken by the cover art and lyrics warnings, so w0 to w17 fill
  // the rest and w18 and w19 are dropped.
  EXPECT_EQ(s.Warnings.back(), "w" + std::to_string(maxJobWarnings - 3));
  EXPECT_EQ(toJson(s)["warnings"], ojson(s.Warnings));
}

TEST(FetchEntry, StartedAlwaysAndEndedOnceDoneAsUtcTimes) {
  fetchSnapshot s;
  // The 123 milliseconds do not show in the JSON time, which is cut to whole seconds.
  s.StartedMs = 1779026529123;  // 2026-05-17 14:02:09.123 UTC
  EXPECT_EQ(toJson(s)["started"], "2026-05-17T14:02:09Z");
  EXPECT_FALSE(toJson(s).contains("ended"));
  s.Done = true;
  // 185000 ms is 3 minutes 5 seconds, which takes 14:02:09 to 14:05:14.
  s.EndedMs = s.StartedMs + 185000;
  EXPECT_EQ(toJson(s)["ended"], "2026-05-17T14:05:14Z");

  auto job = newFetchEntry("times-1", "A", "B");
  EXPECT_TRUE(toJson(job->snapshot()).contains("started"));
  job->finish(Error());
  // Equality is allowed because a job may start and finish within the same millisecond.
  EXPECT_GE(job->snapshot().EndedMs, job->snapshot().StartedMs);
}

TEST(FetchEntry, ASnapshotDoesNotChangeAfterwards) {
  auto job = newFetchEntry("snap-1", "A", "B");
  job->appendLog("one");
  fetchSnapshot before = job->snapshot();
  job->appendLog("two");
  job->finish(Error());
  EXPECT_EQ(before.Log, std::vector<std::string>{"one"});
  EXPECT_FALSE(before.Done);
  EXPECT_EQ(job->snapshot().Log, (std::vector<std::string>{"one", "two"}));
}

TEST(FetchRegistry, ANewEntryReplacesTheOldOneWhichStillWorksForItsHolders) {
  auto old = newFetchEntry("replace-1", "A", "Old");
  auto fresh = newFetchEntry("replace-1", "A", "New");
  old->appendLog("still writable");
  EXPECT_EQ(old->snapshot().Log, std::vector<std::string>{"still writable"});
  EXPECT_EQ(findFetchEntry("replace-1"), fresh);
  EXPECT_EQ(findFetchEntry("replace-none"), nullptr);
  int listed = 0;
  for (const auto& s : listFetchEntries()) {
    // The registry still holds other tests' jobs, so the count looks at this id alone.
    if (s.ID != "replace-1") continue;
    listed++;
    EXPECT_EQ(s.Album, "New");
    EXPECT_TRUE(s.Log.empty());
  }
  EXPECT_EQ(listed, 1);
}

TEST(FetchRegistry, ARunningJobIsNotReplacedByAStartAndAFinishedOneIs) {
  auto running = newFetchEntryUnlessRunning("start-1", "A", "B");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(newFetchEntryUnlessRunning("start-1", "A", "B"), nullptr);
  EXPECT_EQ(findFetchEntry("start-1"), running);
  running->finish(Error::make("failed"));
  auto next = newFetchEntryUnlessRunning("start-1", "A", "B");
  ASSERT_NE(next, nullptr);
  // `running` still holds the finished entry, so its address cannot be reused and differing
  // pointers prove a new job.
  EXPECT_NE(next, running);
  EXPECT_EQ(findFetchEntry("start-1"), next);
}

TEST(FetchEntry, TheLogFunctionKeepsItsEntryAlive) {
  std::function<void(const std::string&)> logf;
  std::weak_ptr<fetchEntry> weak;
  {
    // Made directly rather than with newFetchEntry, since the registry would otherwise hold the
    // entry too and hide whether logf keeps it alive. It must be owned by a shared_ptr for logf to
    // share that ownership.
    auto job = std::make_shared<fetchEntry>("alive-1", "A", "B");
    weak = job;
    logf = job->logf();
  }
  logf("line");
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(weak.lock()->snapshot().Log, std::vector<std::string>{"line"});
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(FetchLog, KeepsTheFirstAndLastLinesAndCountsARepeatedLineOnce) {
  auto job = newFetchEntry("cap-1", "A", "B");
  job->appendLog("start");
  for (int i = 0; i < 3; i++) job->appendLog("still waiting");
  job->appendLog("start");  // not right after itself: a line of its own
  // Only the line directly before is compared, so the second "start" is not merged with the first.
  EXPECT_EQ(job->snapshot().Log, (std::vector<std::string>{"start", "still waiting (×3)", "start"}));

  auto big = newFetchEntry("cap-2", "A", "B");
  for (int i = 0; i < 1500; i++) big->appendLog("line " + std::to_string(i));
  // Repeating the last line raises its count and takes no new place in the tail, so the number
  // left out stays at 500.
  big->appendLog("line 1499");
  auto log = big->snapshot().Log;
  ASSERT_EQ(log.size(), logHeadLines + 1 + logTailLines);
  EXPECT_EQ(log[99], "line 99");
  EXPECT_EQ(log[100], "… 500 lines left out …");
  EXPECT_EQ(log[101], "line 600");
  EXPECT_EQ(log.back(), "line 1499 (×2)");
}

}  // namespace
}  // namespace tw
