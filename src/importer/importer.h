// The batch import: POST /run starts RunImporter in the background, which takes every album folder
// of IMPORT_DIR through the pipeline into LIBRARY_DIR and leaves its report as the last session.
#pragma once

#include "http/http.h"
#include "importer/session.h"

namespace tw {

class batchReporter;

// Runs one batch import to its end on the calling thread (returns at once when one is running),
// printing its progress on the console. Nothing escapes it: whatever a library may throw ends the
// run with a log line, and the running flag is released on every way out.
void RunImporter();
// The same with the run's lines written through `reporter` (importer/console.h).
void RunImporterWith(batchReporter& reporter);
// RunImporter for a run whose flag the caller has claimed (claimRun); the flag is released at its
// end however it ends.
void runClaimedImport();

// POST /run: claims the run unless one is in progress and starts it in the background, then
// answers 303 to "/", so that the page it reloads already shows the run; other methods 405.
void handleRun(const httpRequest& req, httpResponse& res);

// GET /run/status: how far the running import is, as JSON
// {"running": bool, "album": text, "done": number, "total": number}; other methods 405.
void handleRunStatus(const httpRequest& req, httpResponse& res);

}  // namespace tw
