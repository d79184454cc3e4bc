// What the service needs around it, and whether it is there: the tools on PATH, the folders and
// the daemon's address in the environment, and an slskd that answers and takes the key. Checked at
// start-up, where each missing piece gets one line in the service log, and on every GET /health,
// whose answer the page turns into the banners of its tabs.
//
//   startSetupChecks();  // once, at start-up: logs what is missing, asks slskd in the background
//   for (const auto& c : setupChecks()) if (!c.ok()) ...
//
// Every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "http/http.h"

namespace tw {

// One piece of the set-up.
struct setupCheck {
  std::string name;  // "ffprobe", ..., "IMPORT_DIR", ..., "slskd"
  // "ok"; "missing" (a tool not on PATH); "unset" (a variable empty or not set); for slskd
  // "checking" (its answer is awaited), "skipped" (no SLSKD_URL to ask), "unreachable" (the
  // request did not get through), "refused" (401 or 403: the key) or "failed" (another status).
  std::string state;
  std::string problem;  // what is not set up, in a user's words; empty when there is nothing to fix
  std::string fix;      // how to set it up; empty with `problem`
  std::vector<std::string> tabs;  // the tabs whose work needs it: "import", "discover"

  bool ok() const { return state == "ok"; }
};

// The tools and the variables as they are now, in the order ffprobe, metaflac, rsgain, beet,
// curl, IMPORT_DIR, LIBRARY_DIR, SLSKD_URL, SLSKD_DOWNLOAD_DIR.
std::vector<setupCheck> localSetupChecks();

// Asks the daemon once with GET /api/v0/application and the key, and says what came of it.
// Blocks for the request.
setupCheck checkSlskd();

// Logs "[setup] PROBLEM; FIX" for each local piece that is missing, then asks slskd on a
// background task, which logs the same kind of line when the daemon is out of reach or refuses.
// Returns at once. A later call starts the slskd check again; the earlier one's answer is dropped.
void startSetupChecks();

// The local checks followed by the slskd check of start-up ("checking" until it has its answer).
std::vector<setupCheck> setupChecks();

// {"ok": every check ok, "checks": [{"name", "state", "problem", "fix", "tabs"}, ...]}.
ojson setupChecksJson(const std::vector<setupCheck>& checks);

// GET /health (and HEAD): setupChecksJson(setupChecks()), never cached. Other methods are refused
// with 405 "GET only".
void handleHealth(const httpRequest& req, httpResponse& res);

}  // namespace tw
