#include "base/background.h"
#include "base/base.h"
#include "base/json.h"
#include "importer/importer.h"

namespace tw {

void handleRun(const httpRequest& req, httpResponse& res) {
  if (req.method != "POST") return refuse(res, 405, "POST only");
  // Claimed here rather than in the background, so that the page the browser loads next shows
  // the running import; of two requests at once exactly one claims it.
  if (claimRun()) runInBackground(work::batchImport, "import run", runClaimedImport);
  res.status = 303;
  res.setHeader("Location", "/");
}

void handleRunStatus(const httpRequest& req, httpResponse& res) {
  if (req.method != "GET" && req.method != "HEAD") return refuse(res, 405, "GET only");
  RunState state = readRunState();
  answerJson(res, ojson{{"running", state.running},
                        {"album", state.progress.album},
                        {"done", state.progress.done},
                        {"total", state.progress.total}});
  // Polled while a run goes on: every answer must be fresh.
  res.setHeader("Cache-Control", "no-store");
}

}  // namespace tw
