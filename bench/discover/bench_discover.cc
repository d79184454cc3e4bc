// What answering the job status and the job list costs once many jobs with long logs are
// registered, and what those jobs cost in memory.
//
//   bench_discover [JOBS=10000] [LINES=50] [SECONDS=5]
//
// Registers JOBS jobs of LINES log lines each (the lines of a release fetch), then serves the
// Discover endpoints from the service's own server on 127.0.0.1 and loads them with wrk
// (installed by scripts/install-deps) at 1 and at 32 connections. Beside each endpoint the same
// server answers a fixed body of the same size, measured in the same run: the ratio shows what
// building the answer costs over sending it. Memory: the resident set (VmRSS) grown while the
// jobs were registered, against the bytes their log lines hold.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "cmd/cmd.h"
#include "discover/discover.h"
#include "http/http.h"
#include "jobs/jobs.h"
#include "report.h"
#include "wrk.h"

namespace {

using namespace tw;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_discover: {}\n", what);
  std::exit(1);
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A fetch's log: the lines a release fetch writes, numbered so that no two jobs share text.
size_t registerJobs(int jobs, int lines) {
  size_t bytes = 0;
  for (int j = 0; j < jobs; j++) {
    std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", j, j);
    auto job = newFetchEntry(id, fmt::format("Artist {}", j), fmt::format("Album number {}", j));
    for (int l = 0; l < lines; l++) {
      std::string line = l == 0 ? fmt::format("Starting fetch for: Artist {} Album number {}", j, j)
                                : fmt::format("Search state: InProgress (poll {} of job {})", l, j);
      bytes += line.size();
      job->appendLog(line);
    }
    if (j % 3 == 0) job->finish(Error::make("no audio files found"));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : bench::shortRun() ? 1000 : 10000;
  int lines = argc > 2 ? std::atoi(argv[2]) : 50;
  int seconds = argc > 3 ? std::atoi(argv[3]) : bench::shortRun() ? 1 : 5;
  if (jobs < 1 || lines < 0 || seconds < 1) die("usage: bench_discover [JOBS [LINES [SECONDS]]]");
  if (auto wrk = lookPath("wrk"); !wrk)
    die(wrk.error().text() + " (scripts/install-deps installs it)");

  long before = rssKiB();
  size_t logBytes = registerJobs(jobs, lines);
  long after = rssKiB();

  // The answers as the endpoints give them now, to size the fixed ones.
  std::string statusId = fmt::format("{:08x}-0000-4000-8000-{:012x}", jobs / 2, jobs / 2);
  std::string statusTarget = "/discover/fetch/status?id=" + statusId;
  std::map<std::string, std::string> fixed;
  auto sizeOf = [](httpHandler h, const std::string& target) {
    httpRequest req;
    req.method = "GET";
    req.setTarget(target);
    httpResponse res;
    h(req, res);
    if (res.status != 200) die(target + " answered " + std::to_string(res.status));
    return res.sharedBody ? *res.sharedBody : res.body;
  };
  fixed["/fixed/list"] =
      std::string(sizeOf(handleDiscoverFetchList, "/discover/fetch/list").size(), 'x');
  fixed["/fixed/status"] = std::string(sizeOf(handleDiscoverFetchStatus, statusTarget).size(), 'x');

  httpServer server([&fixed](const httpRequest& req, httpResponse& res) {
    if (req.path == "/discover/fetch/list") return handleDiscoverFetchList(req, res);
    if (req.path == "/discover/fetch/status") return handleDiscoverFetchStatus(req, res);
    auto it = fixed.find(req.path);
    if (it == fixed.end()) return refuse(res, 404, "404 page not found");
    res.setContent(it->second, "application/json");
  }, {}, [](const httpRequest& req, httpResponse& res) {
    // As the service routes it: the kept list answered on the serving thread.
    return req.path == "/discover/fetch/list" && answerKeptFetchList(req, res);
  });
  auto port = server.bind("127.0.0.1:0");
  if (!port) die(port.error().text());
  std::thread serving([&server] { (void)server.serve(); });
  std::string base = "http://127.0.0.1:" + std::to_string(*port);

  fmt::print(
      "{} jobs of {} log lines: {:.1f} MiB of log text; resident set {:.1f} MiB, of which the jobs "
      "{:.1f} MiB ({:.2f}x the log bytes)\n",
      jobs, lines, logBytes / 1048576.0, after / 1024.0, (after - before) / 1024.0,
      (after - before) * 1024.0 / static_cast<double>(logBytes));
  fmt::print("{:<24} {:>9} {:>6} {:>11} {:>10} {:>14} {:>11}\n", "endpoint", "bytes", "conns",
             "req/s", "p99 ms", "fixed req/s", "fixed p99");
  struct row {
    std::string name, target, fixedTarget;
  } rows[] = {
      {"/discover/fetch/list", "/discover/fetch/list", "/fixed/list"},
      {"/discover/fetch/status", statusTarget, "/fixed/status"},
  };
  for (const auto& r : rows) {
    for (int conns : {1, 32}) {
      bench::load real = bench::runWrk(base + r.target, conns, seconds);
      bench::load same = bench::runWrk(base + r.fixedTarget, conns, seconds);
      fmt::print(
          "{:<24} {:>9} {:>6} {:>11.0f} {:>10.2f} {:>14.0f} {:>11.2f}   "
          "req/s {:.2f}x, p99 {:.2f}x of the fixed answer\n",
          r.name, fixed[r.fixedTarget].size(), conns, real.requestsPerSecond, real.p99Millis,
          same.requestsPerSecond, same.p99Millis, real.requestsPerSecond / same.requestsPerSecond,
          real.p99Millis / same.p99Millis);
      bench::row(fmt::format("GET {} ({} jobs), {} connection{}", r.name, jobs, conns,
                             conns == 1 ? "" : "s"),
                 "req/s", {real.requestsPerSecond}, "a fixed answer of the same size",
                 {same.requestsPerSecond}, bench::Better::Higher);
    }
  }
  // The list against nginx serving the same bytes, with as many workers as the service has
  // serving threads.
  {
    const std::string listBytes = *fetchListAnswer();
    const int workers = static_cast<int>(server.servingThreads());
    bench::nginx baseline(listBytes, "application/json", workers);
    for (int conns : {1, 32}) {
      bench::load real = bench::runWrk(base + "/discover/fetch/list", conns, seconds);
      bench::load same = bench::runWrk(baseline.url(), conns, seconds);
      fmt::print("{:<24} {:>9} {:>6} {:>11.0f} {:>10.2f} {:>14.0f} {:>11.2f}   "
                 "req/s {:.2f}x of nginx ({} workers)\n",
                 "/discover/fetch/list", listBytes.size(), conns, real.requestsPerSecond,
                 real.p99Millis, same.requestsPerSecond, same.p99Millis,
                 real.requestsPerSecond / same.requestsPerSecond, workers);
      bench::row(fmt::format("GET /discover/fetch/list ({} jobs), {} connection{}, against nginx",
                             jobs, conns, conns == 1 ? "" : "s"),
                 "req/s", {real.requestsPerSecond},
                 fmt::format("nginx, the same bytes, {} workers", workers),
                 {same.requestsPerSecond}, bench::Better::Higher);
    }
  }
  server.stop();
  serving.join();
  return 0;
}
