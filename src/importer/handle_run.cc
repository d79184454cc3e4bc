#include <system_error>
#include <thread>

#include "base/base.h"
#include "importer/importer.h"

namespace tw {

void handleRun(const httpRequest& req, httpResponse& res) {
  if (req.method != "POST") return refuse(res, 405, "POST only");
  // Only a hint: two requests may both start a run, and RunImporter's own claim lets one through.
  if (!readRunState().running) {
    try {
      std::thread(RunImporter).detach();
    } catch (const std::system_error& e) {
      logLine({"Could not start the import run:", e.what()});
    }
  }
  res.status = 303;
  res.setHeader("Location", "/");
}

}  // namespace tw
