#include "main/health.h"

#include <cstdint>
#include <mutex>

#include "base/background.h"
#include "base/console.h"
#include "base/settings.h"
#include "base/task.h"
#include "cmd/cmd.h"
#include "slskd/slskd.h"

namespace tw {
namespace {

// Never destroyed, like the check's answer below: the slskd check may still run while the
// process exits.
const std::vector<std::string>& kImport = *new std::vector<std::string>{"import"};
const std::vector<std::string>& kDiscover = *new std::vector<std::string>{"discover"};
// Downloads are imported into the library with the same album steps as a batch run.
const std::vector<std::string>& kBoth = *new std::vector<std::string>{"import", "discover"};

setupCheck passed(std::string name, const std::vector<std::string>& tabs) {
  return {std::move(name), "ok", "", "", tabs};
}

setupCheck toolCheck(const std::string& tool, const std::string& fix) {
  if (lookPath(tool)) return passed(tool, kBoth);
  return {tool, "missing", tool + " is not on PATH", fix, kBoth};
}

setupCheck variableCheck(const std::string& name, bool set, const std::string& fix,
                         const std::vector<std::string>& tabs) {
  if (set) return passed(name, tabs);
  return {name, "unset", name + " is not set", fix, tabs};
}

void logProblem(const setupCheck& c) {
  if (!c.problem.empty()) logFormat("[setup] {}; {}", c.problem, c.fix);
}

// The answer of the slskd check of start-up. `generation` tells a check that a later start has
// replaced it.
std::mutex slskdMu;
setupCheck& slskdResult = *new setupCheck{"slskd", "checking", "", "", kDiscover};
uint64_t slskdGeneration = 0;

}  // namespace

std::vector<setupCheck> localSetupChecks() {
  return {
      toolCheck("ffprobe", "install ffmpeg, which provides ffprobe"),
      toolCheck("metaflac", "install flac, which provides metaflac"),
      toolCheck("rsgain", "install rsgain"),
      toolCheck("beet", "install beets, which provides beet"),
      toolCheck("curl", "install curl"),
      variableCheck("IMPORT_DIR", !env("IMPORT_DIR").empty(),
                    "set IMPORT_DIR to the folder where new albums arrive", kImport),
      variableCheck("LIBRARY_DIR", !env("LIBRARY_DIR").empty(),
                    "set LIBRARY_DIR to the folder of the music library", kBoth),
      // A value of slashes only is no address either: the client strips them all.
      variableCheck("SLSKD_URL", !slskdBaseURL().empty(),
                    "set SLSKD_URL to slskd's address, such as http://localhost:5030", kDiscover),
      variableCheck("SLSKD_DOWNLOAD_DIR", !env("SLSKD_DOWNLOAD_DIR").empty(),
                    "set SLSKD_DOWNLOAD_DIR to the folder where slskd saves its downloads",
                    kDiscover),
  };
}

setupCheck checkSlskd() {
  if (slskdBaseURL().empty()) return {"slskd", "skipped", "", "", kDiscover};
  auto resp = slskdDo("GET", "/api/v0/application");
  if (!resp)
    return {"slskd", "unreachable", resp.error().text(),
            "start slskd, or set SLSKD_URL to the address it listens on", kDiscover};
  if (resp->status == 200) return passed("slskd", kDiscover);
  if (resp->status == 401 || resp->status == 403)
    return {"slskd", "refused", slskdStatusError("", *resp).text(),
            "set SLSKD_API_KEY to an API key of slskd's configuration", kDiscover};
  return {"slskd", "failed",
          slskdStatusError("slskd answered GET /api/v0/application", *resp).text(),
          "check that SLSKD_URL is slskd's address, with its URL base if it has one", kDiscover};
}

void startSetupChecks() {
  for (const auto& c : localSetupChecks()) logProblem(c);
  uint64_t generation;
  {
    std::lock_guard lock(slskdMu);
    generation = ++slskdGeneration;
    slskdResult = {"slskd", "checking", "", "", kDiscover};
  }
  // A daemon that takes its time must not hold up serving the page.
  runInBackground(work::setupCheck, "slskd check", [generation] {
    setupCheck result = checkSlskd();
    {
      std::lock_guard lock(slskdMu);
      if (generation != slskdGeneration) return;
      slskdResult = result;
    }
    logProblem(result);
  });
}

std::vector<setupCheck> setupChecks() {
  std::vector<setupCheck> checks = localSetupChecks();
  std::lock_guard lock(slskdMu);
  checks.push_back(slskdResult);
  return checks;
}

ojson setupChecksJson(const std::vector<setupCheck>& checks) {
  bool ok = true;
  ojson list = ojson::array();
  for (const auto& c : checks) {
    ok = ok && c.ok();
    list.push_back(ojson{{"name", c.name},
                         {"state", c.state},
                         {"problem", c.problem},
                         {"fix", c.fix},
                         {"tabs", c.tabs}});
  }
  return ojson{{"ok", ok}, {"checks", std::move(list)}};
}

void handleHealth(const httpRequest& req, httpResponse& res) {
  if (req.method != "GET" && req.method != "HEAD") return refuse(res, 405, "GET only");
  answerJson(res, setupChecksJson(setupChecks()));
  // Asked again while the slskd check runs, and after a tool is installed.
  res.setHeader("Cache-Control", "no-store");
}

}  // namespace tw
