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

// POST /run: starts a run unless one is in progress, answers 303 to "/"; other methods 405.
void handleRun(const httpRequest& req, httpResponse& res);

}  // namespace tw
