#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/settings.h"
#include "http/http.h"
#include "main/health.h"
#include "main/page.h"
#include "main/routes.h"
#include "monitor/monitor.h"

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
