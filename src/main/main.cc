#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/settings.h"
#include "http/http.h"
#include "importer/session.h"
#include "main/health.h"
#include "main/page.h"
#include "main/routes.h"
#include "monitor/monitor.h"
#include "state/state.h"

namespace {

// With STATE_DIR, the jobs, pending downloads and last report kept there; a store that cannot be
// opened or read stops the start-up.
tw::Error restoreKeptState() {
  std::string dir = tw::env("STATE_DIR");
  if (auto err = tw::openProcessState(dir); err || dir.empty()) return err;
  const std::string& path = tw::processState()->path();
  auto jobs = tw::restoreFetchEntries();
  if (!jobs) return wrap(jobs.error(), "state database " + path);
  auto pending = tw::restorePendingDownloads();
  if (!pending) return wrap(pending.error(), "state database " + path);
  if (auto session = tw::restoreLastSession(); !session)
    return wrap(session.error(), "state database " + path);
  tw::finishRunningEntriesExcept(*pending, "interrupted by a restart: fetch again");
  tw::logFormat("[state] restored {} jobs and {} pending downloads from {}", *jobs,
                pending->size(), path);
  return {};
}

}  // namespace

int main() {
  // A reader of standard output or standard error that goes away must not end the service: a
  // write to it then fails like any other (sockets send without the signal anyway).
  std::signal(SIGPIPE, SIG_IGN);
  // The fetch-job and pending-download registries are created empty with their modules.
  auto page = tw::PageTemplate::parseEmbedded();
  if (!page) {
    std::fprintf(stderr, "%s\n", page.error().text().c_str());
    return 2;
  }
  tw::initLogger();
  std::vector<std::string> ignored;
  tw::setIntervals(tw::intervalsFromEnv(tw::intervals(), ignored));
  for (const auto& line : ignored) tw::logWrite(line);
  tw::logFormat("Tarnwick {} starting on http://localhost:8080", tw::version);

  if (auto err = restoreKeptState(); err) {
    tw::logWrite(err.text());
    return 2;
  }
  tw::startMonitor();
  tw::startSetupChecks();

  // Thousands of connections may be open at once; each is a file.
  tw::raiseFileLimit();
  auto routes = tw::routeTable(std::make_shared<tw::PageTemplate>(std::move(*page)));
  tw::httpServer server(tw::routeRequests(routes), {}, tw::routeEarlyRequests(routes));
  auto port = server.bind(":8080");
  if (!port) {
    tw::logLine({port.error().text()});
    return 1;
  }
  // Serving only ends when accepting connections fails.
  auto err = server.serve();
  tw::logLine({err ? err.text() : "accept tcp :8080: serving ended"});
  return 1;
}
