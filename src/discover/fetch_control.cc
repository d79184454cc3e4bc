// Stopping fetch jobs and forgetting finished ones.
#include "base/console.h"
#include "base/text.h"
#include "discover/discover.h"
#include "jobs/jobs.h"
#include "monitor/monitor.h"
#include "monitor/registry.h"
#include "slskd/slskd.h"

namespace tw {

// Ends fetch jobs on request and forgets finished ones, both behind POST endpoints. Cancelling
// sets the job's flag first, for a task that is still searching, and then ends a registered
// download itself, because the release task has handed that over and no longer looks at the flag.
// Cancelling a finished job succeeds and changes nothing.
bool cancelFetch(const std::string& id) {
  auto job = findFetchEntry(id);
  if (!job) return false;
  if (job->done()) return true;
  job->requestCancel();
  for (const auto& [mbid, pd] : snapshotPendingDownloads()) {
    // Compared by entry, not by id: the id of a finished job can pass to a new one.
    if (pd.Entry != job) continue;
    Error err = cancelSlskdDownloads(pd.Username, pd.Files);
    if (err) {
      logFormat("[discover] cancelling the download of {} by {}: {}", quoteQ(pd.Album), pd.Artist,
                err.text());
      job->appendLog("Cancelling at slskd failed: " + err.text());
    }
    // Reached after a failed cancel too, so the job ends either way.
    removePendingDownload(pd);
    logFormat("[discover] cancelled: {} by {}", quoteQ(pd.Album), pd.Artist);
    job->appendLog("Cancelled");
    job->finish(Error::make("cancelled"));
  }
  // A job still searching ends in its own task, at its next look at the flag.
  return true;
}

void handleDiscoverFetchClear(const httpRequest& req, httpResponse& res) {
  if (req.method != "POST") return refuse(res, 405, "POST only");
  size_t cleared = clearFinishedFetchEntries();
  answerJson(res, {{"cleared", cleared}});
}

void handleDiscoverFetchCancel(const httpRequest& req, httpResponse& res) {
  if (req.method != "POST") return refuse(res, 405, "POST only");
  auto id = readJobID(req.body);
  if (!id) return refuse(res, 400, id.error().text());
  if (!cancelFetch(*id)) return refuse(res, 404, "not found");
  answerJson(res, {{"id", *id}});
}

}  // namespace tw
