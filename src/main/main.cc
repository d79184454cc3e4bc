#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/settings.h"
#include "main/page.h"
#include "main/server.h"
#include "monitor/monitor.h"

int main() {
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

  auto server = tw::newServer(tw::routeTable(std::make_shared<tw::PageTemplate>(std::move(*page))));
  auto port = tw::bindServer(*server, ":8080");
  if (!port) {
    tw::logLine({port.error().text()});
    return 1;
  }
  errno = 0;
  server->listen_after_bind();
  // Serving only ends when accepting connections fails.
  int err = errno;
  tw::logLine({tw::Error::fromErrno("accept tcp :8080", err ? err : EIO).text()});
  return 1;
}
