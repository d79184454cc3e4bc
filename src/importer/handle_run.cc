#include <system_error>
#include <thread>

#include "base/base.h"
#include "importer/importer.h"

namespace tw {

void handleRun(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    // A refusal like every other of the service: plain text that browsers must not sniff.
    res.status = 405;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("POST only\n", "text/plain; charset=utf-8");
    return;
  }
  // Only a hint: two requests may both start a run, and RunImporter's own claim lets one through.
  if (!readRunState().running) {
    try {
      std::thread(RunImporter).detach();
    } catch (const std::system_error& e) {
      logLine({"Could not start the import run:", e.what()});
    }
  }
  res.status = 303;
  res.set_header("Location", "/");
}

}  // namespace tw
