// The batch import: POST /run starts RunImporter in the background, which takes every album folder
// of IMPORT_DIR through the pipeline into LIBRARY_DIR and leaves its report as the last session.
#pragma once

#include <httplib.h>

#include "importer/session.h"

namespace tw {

// Runs one batch import to its end on the calling thread (returns at once when one is running).
void RunImporter();

// POST /run: starts a run unless one is in progress, answers 303 to "/"; other methods 405.
void handleRun(const httplib::Request& req, httplib::Response& res);

}  // namespace tw
